#include "flow/expansion_reuse.h"

#include <cstddef>
#include <cstring>

#include "kernels/kernel_dispatch.h"
#include "kernels/flow_kernels.h"
#include "flow/polynomial_expansion.h"

namespace upflow {
namespace {

constexpr int32_t kTileFloats = kReuseTileWidth * kReuseTileHeight * kExpansionFields;
constexpr int32_t kTileRowFloats = kReuseTileWidth * kExpansionFields;

// A run of held pixels shorter than this is expanded again with its
// neighbours (to the same bits) rather than copied: splitting a row into two
// kernel calls costs the second call's set-up and the vertical moments of the
// columns around the split, about what three pixels' horizontal passes cost.
constexpr int32_t kShortestSkippedRun = 4;

// The pool: one tile row of kTileRowFloats after another.
alignas(64) float gReuseTiles[kReusePoolTiles][kTileFloats];

void Empty(ExpansionReuse& reuse, FrameExpansions& image) {
    for (int32_t i = 0; i < image.heldCount; ++i) {
        const int32_t t = image.held[i];
        reuse.freeTiles[reuse.freeCount++] = image.tile[t];
        image.tile[t] = -1;
        std::memset(image.known[t], 0, sizeof(image.known[t]));
    }
    image.heldCount = 0;
}

// Copies count floats. The copies are short (a tile row at most, 160
// floats). On x86-64 the compiler makes a copy of unknown length into string
// instructions, which start slowly at these lengths: eight floats at a time
// instead. On ARM the C library's copy moves 32 bytes an instruction, which
// the blocks made into single words would not.
inline void CopyFloats(float* to, const float* from, int32_t count) {
#if defined(__arm__) || defined(__aarch64__)
    std::memcpy(to, from, sizeof(float) * static_cast<size_t>(count));
#else
    constexpr int32_t kBlock = 8;
    int32_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        float block[kBlock];
        std::memcpy(block, from + i, sizeof block);
        std::memcpy(to + i, block, sizeof block);
    }
    for (; i < count; ++i) to[i] = from[i];
#endif
}

// Bits 0 .. n - 1 (n at most 32).
inline uint32_t LowBits(int32_t n) {
    return n >= 32 ? ~0u : (1u << n) - 1u;
}

// One frame row as the tiles see it: the first tile of its tile row and its
// row inside those tiles.
struct TileRow {
    int32_t first;
    int32_t row;
};

inline TileRow TileRowOf(int32_t y) {
    return TileRow{y / kReuseTileHeight * kReuseTileColumns, y % kReuseTileHeight};
}

// Keeps frame columns x0 .. x1 - 1 of a row, from `from` (the values of
// column x0), taking pool tiles where the image has none yet.
void Keep(ExpansionReuse& reuse, FrameExpansions& image, TileRow at, int32_t x0, int32_t x1, const float* from) {
    for (int32_t c = x0; c < x1;) {
        const int32_t tx = c / kReuseTileWidth;
        const int32_t c0 = c - tx * kReuseTileWidth;
        const int32_t n = x1 - c < kReuseTileWidth - c0 ? x1 - c : kReuseTileWidth - c0;
        const int32_t t = at.first + tx;
        if (image.tile[t] < 0) {
            // The most recently given back first, so that the pages in use
            // stay the ones already touched.
            const int32_t slot = reuse.freeCount > 0 ? reuse.freeTiles[--reuse.freeCount] : reuse.taken++;
            image.tile[t] = static_cast<int16_t>(slot);
            image.held[image.heldCount++] = static_cast<int16_t>(t);
        }
        CopyFloats(gReuseTiles[image.tile[t]] + kTileRowFloats * at.row + kExpansionFields * c0, from,
                   kExpansionFields * n);
        image.known[t][at.row] |= LowBits(n) << c0;
        from += kExpansionFields * n;
        c += n;
    }
}

// Copies frame columns x0 .. x1 - 1 of a row (all held) to `to`.
void Fetch(const FrameExpansions& image, TileRow at, int32_t x0, int32_t x1, float* to) {
    for (int32_t c = x0; c < x1;) {
        const int32_t tx = c / kReuseTileWidth;
        const int32_t c0 = c - tx * kReuseTileWidth;
        const int32_t n = x1 - c < kReuseTileWidth - c0 ? x1 - c : kReuseTileWidth - c0;
        CopyFloats(to, gReuseTiles[image.tile[at.first + tx]] + kTileRowFloats * at.row + kExpansionFields * c0,
                   kExpansionFields * n);
        to += kExpansionFields * n;
        c += n;
    }
}

// The runs of held pixels of a row within frame columns x0 .. x1 - 1, as
// [starts[i], ends[i]); returns how many.
int32_t HeldRuns(const FrameExpansions& image, TileRow at, int32_t x0, int32_t x1, int16_t* starts,
                 int16_t* ends) {
    int32_t runs = 0;
    for (int32_t tx = x0 / kReuseTileWidth; tx * kReuseTileWidth < x1; ++tx) {
        const int32_t base = tx * kReuseTileWidth;
        uint32_t bits = image.known[at.first + tx][at.row];
        if (base < x0) bits &= ~LowBits(x0 - base);
        if (x1 - base < kReuseTileWidth) bits &= LowBits(x1 - base);
        while (bits != 0) {
            const int32_t start = __builtin_ctz(bits);
            const uint32_t rest = ~(bits >> start);
            const int32_t length = rest == 0 ? 32 - start : __builtin_ctz(rest);
            bits &= ~(LowBits(length) << start);
            if (runs > 0 && ends[runs - 1] == base + start) {
                ends[runs - 1] = static_cast<int16_t>(base + start + length);  // continues across the tiles
            } else {
                starts[runs] = static_cast<int16_t>(base + start);
                ends[runs] = static_cast<int16_t>(base + start + length);
                ++runs;
            }
        }
    }
    return runs;
}

}  // namespace

int InitExpansionReuse(ExpansionReuse& reuse) {
    reuse.frame = 0;
    reuse.freeCount = 0;
    reuse.taken = 0;
    for (FrameExpansions& image : reuse.images) {
        for (int16_t& t : image.tile) t = -1;
        std::memset(image.known, 0, sizeof(image.known));
        image.heldCount = 0;
        image.frame = 0;
    }
    return 1;
}

void BeginReuseFrame(ExpansionReuse& reuse) {
    ++reuse.frame;
}

FrameExpansions& ExpansionsOf(ExpansionReuse& reuse, bool previousImage) {
    // Frame f's current image is frame f - 1's previous one: the two images
    // take the records by turns.
    const uint64_t frame = previousImage ? reuse.frame - 1 : reuse.frame;
    FrameExpansions& image = reuse.images[frame & 1];
    if (image.frame != frame) {
        Empty(reuse, image);
        image.frame = frame;
    }
    return image;
}

int32_t ReusePoolTilesTaken(const ExpansionReuse& reuse) {
    return reuse.taken;
}

int32_t ExpandReusing(const ImageF32& source, ImageF32& expansion, ExpansionReuse& reuse, FrameExpansions& image,
                      int32_t x, int32_t y) {
    const int32_t width = source.width;
    const int32_t height = source.height;
    if (width > kExpansionMaxWidth || x < 0 || y < 0 || x + width > kFrameWidth ||
        y + height > kFrameHeight) {
        PolynomialExpansion(source, expansion);
        return width > kExpansionMaxWidth ? 0 : width * height;
    }
    expansion.width = width;
    expansion.height = height;
    if (height < 1 || width < 1) {
        return 0;
    }

    // Only the current image keeps what it makes: the next frame takes it as
    // its previous image. What the previous image makes would serve only the
    // boxes after this one in the same frame, and those share few interior
    // pixels that are not held already (on the handheld frames, four pixels a
    // frame in fifty thousand), so copying it out would cost more than it saves.
    const bool keep = image.frame == reuse.frame;
    const ExpansionConstants& constants = LevelExpansionConstants();
    const ExpansionRowKernel expansionRow = ExpansionRowFor(ActiveKernels().flow, source);
    constexpr int32_t m = kReuseMargin;
    int32_t expanded = 0;
    const float* rows[2 * kExpansionRadius + 1];
    int16_t starts[kFrameWidth / 2 + 1];
    int16_t ends[kFrameWidth / 2 + 1];
    for (int32_t row = 0; row < height; ++row) {
        ExpansionSourceRows(source, row, rows);
        float* out = expansion.data + static_cast<ptrdiff_t>(row) * expansion.step;
        if (row < m || row >= height - m || width <= 2 * m) {
            expansionRow(rows, width, 0, width, constants, out);
            expanded += width;
            continue;
        }
        // Interior columns m .. width - m - 1 are copied or made and kept;
        // the border bands either side are always made.
        const TileRow at = TileRowOf(y + row);
        auto make = [&](int32_t from, int32_t to) {
            expansionRow(rows, width, from, to, constants, out);
            expanded += to - from;
            const int32_t keepFrom = from > m ? from : m;
            const int32_t keepTo = to < width - m ? to : width - m;
            if (keep && keepFrom < keepTo) {
                Keep(reuse, image, at, x + keepFrom, x + keepTo, out + kExpansionFields * keepFrom);
            }
        };
        const int32_t runs = HeldRuns(image, at, x + m, x + width - m, starts, ends);
        int32_t pending = 0;  // the first column not yet made or copied
        for (int32_t i = 0; i < runs; ++i) {
            const int32_t c = starts[i] - x;
            const int32_t end = ends[i] - x;
            if (end - c >= kShortestSkippedRun) {
                if (pending < c) make(pending, c);
                Fetch(image, at, x + c, x + end, out + kExpansionFields * c);
                pending = end;
            }
        }
        make(pending, width);
    }
    return expanded;
}

}  // namespace upflow
