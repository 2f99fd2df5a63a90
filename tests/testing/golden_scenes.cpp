#include "testing/golden_scenes.h"

#include <random>

namespace upflow::testing {
namespace {

// Texture cells: random corner values every kCell pixels, blended bilinearly
// in integers, plus a little random detail per pixel. Smooth enough for the
// flow to follow, rough enough to show motion everywhere.
constexpr int32_t kCell = 8;

// A width x height texture in grey levels 24 .. 231.
std::vector<uint8_t> Texture(uint32_t seed, int32_t width, int32_t height) {
    std::minstd_rand rng(seed);
    const int32_t gridWidth = width / kCell + 2;
    const int32_t gridHeight = height / kCell + 2;
    std::vector<int32_t> grid(static_cast<size_t>(gridWidth) * gridHeight);
    for (int32_t& g : grid) g = static_cast<int32_t>(rng() % 193u);  // 0 .. 192
    std::vector<uint8_t> out(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t gy = y / kCell;
        const int32_t fy = y % kCell;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t gx = x / kCell;
            const int32_t fx = x % kCell;
            const int32_t* top = &grid[static_cast<size_t>(gy) * gridWidth + gx];
            const int32_t* bottom = top + gridWidth;
            const int32_t upper = top[0] * (kCell - fx) + top[1] * fx;
            const int32_t lower = bottom[0] * (kCell - fx) + bottom[1] * fx;
            const int32_t smooth = (upper * (kCell - fy) + lower * fy) / (kCell * kCell);
            const int32_t detail = static_cast<int32_t>(rng() % 31u);  // 0 .. 30
            out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(24 + smooth + detail / 2);
        }
    }
    return out;
}

uint8_t Clamp(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The comb pair of one cell of the worst case, in difference-mask rows:
// blob A hangs teeth from a spine at rows top, top + 1; blob B raises teeth
// from a spine at rows bottom, bottom + 1, between A's teeth. The mask stage
// (majority filter, then dilation) grows every bar by a pixel on each side
// but erodes the ends of two-pixel bars first, so the gaps below (two rows
// at a tooth's tip, three columns between teeth) stay open by one pixel and
// the two spines reach the cell edges exactly. Both blobs then span the cell's
// 120 columns and bottom - top - 1 rows.
struct CombCell {
    int32_t x;       // left column of the cell, 120 wide
    int32_t top;     // A's spine rows top, top + 1
    int32_t bottom;  // B's spine rows bottom, bottom + 1
};

constexpr int32_t kCombWidth = 120;
constexpr int32_t kToothPitch = 10;  // an A tooth and a B tooth
constexpr int32_t kTeethPerBlob = 11;

// Cells side by side with spines four rows apart vertically, so that the
// spine ends of neighbouring cells meet only at a corner (4-connected blobs
// stay apart). Heights: 122 rows where the box starts below row 5 (the lift
// then brings it to 127), 130 for the cells at the frame's top.
constexpr CombCell kCombCells[] = {
    {0, 6, 129},   {120, 2, 133},   {240, 6, 129},   {360, 2, 133},
    {0, 137, 260}, {120, 141, 264}, {240, 137, 260}, {360, 141, 264},
};

void SetRect(std::vector<uint8_t>& changed, int32_t x, int32_t y, int32_t width, int32_t height) {
    for (int32_t row = y; row < y + height; ++row) {
        for (int32_t col = x; col < x + width; ++col) {
            changed[static_cast<size_t>(row) * kFrameWidth + col] = 1;
        }
    }
}

std::vector<uint8_t> WorstCaseChanges() {
    std::vector<uint8_t> changed(kFramePixels, 0);
    for (const CombCell& cell : kCombCells) {
        SetRect(changed, cell.x, cell.top, kCombWidth, 2);
        SetRect(changed, cell.x, cell.bottom, kCombWidth, 2);
        for (int32_t k = 0; k < kTeethPerBlob; ++k) {
            const int32_t a = cell.x + 4 + kToothPitch * k;
            const int32_t b = a + kToothPitch / 2;
            SetRect(changed, a, cell.top + 2, 2, cell.bottom - 3 - (cell.top + 2) + 1);
            SetRect(changed, b, cell.top + 4, 2, cell.bottom - (cell.top + 4));
        }
    }
    return changed;
}

}  // namespace

void RenderGoldenFrame(const GoldenScene& scene, int32_t index, uint8_t* out) {
    const std::vector<uint8_t> background = Texture(scene.seed, kFrameWidth, kFrameHeight);
    std::copy(background.begin(), background.end(), out);
    for (const GoldenObject& object : scene.objects) {
        const std::vector<uint8_t> texture = Texture(object.seed, object.width, object.height);
        const int32_t left = object.x + object.vx * index;
        const int32_t top = object.y + object.vy * index;
        for (int32_t y = 0; y < object.height; ++y) {
            const int32_t row = top + y;
            if (row < 0 || row >= kFrameHeight) continue;
            for (int32_t x = 0; x < object.width; ++x) {
                const int32_t col = left + x;
                if (col < 0 || col >= kFrameWidth) continue;
                out[row * kFrameWidth + col] = texture[static_cast<size_t>(y) * object.width + x];
            }
        }
    }
    if (scene.noise > 0) {
        std::minstd_rand rng(scene.seed * 7919u + static_cast<uint32_t>(index) + 1u);
        const uint32_t span = static_cast<uint32_t>(2 * scene.noise + 1);
        for (int32_t i = 0; i < kFramePixels; ++i) {
            out[i] = Clamp(out[i] + static_cast<int32_t>(rng() % span) - scene.noise);
        }
    }
}

void RenderWorstCaseFrame(int32_t index, uint8_t* out) {
    const std::vector<uint8_t> background = Texture(16, kFrameWidth, kFrameHeight);
    const std::vector<uint8_t> changed = index % 2 == 1 ? WorstCaseChanges() : std::vector<uint8_t>();
    for (int32_t i = 0; i < kFramePixels; ++i) {
        // Inverting the top bit changes a grey level by 128: far above the
        // difference threshold, and still a texture for the flow to follow.
        out[i] = !changed.empty() && changed[i] != 0 ? background[i] ^ 0x80u : background[i];
    }
}

GoldenFramePair MakeGoldenFramePair(uint32_t seed, int32_t dx, int32_t dy) {
    // A texture larger than the frame, so the moved copy has content at every edge.
    constexpr int32_t kMargin = 8;
    const int32_t width = kFrameWidth + 2 * kMargin;
    const int32_t height = kFrameHeight + 2 * kMargin;
    const std::vector<uint8_t> texture = Texture(seed, width, height);
    GoldenFramePair pair{std::vector<uint8_t>(kFramePixels), std::vector<uint8_t>(kFramePixels)};
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            pair.previous[y * kFrameWidth + x] = texture[(y + kMargin) * width + x + kMargin];
            pair.current[y * kFrameWidth + x] =
                texture[(y + kMargin - dy) * width + x + kMargin - dx];
        }
    }
    return pair;
}

}  // namespace upflow::testing
