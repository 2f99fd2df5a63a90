/*
 * Draws boxes, text, lines and hatched zones straight into a packed RGB frame that the caller
 * owns. Every shape ends in Put, which drops pixels outside the frame, so callers may pass
 * coordinates that stick out. Rectangles are half-open: x1 and y1 are the first column and row not
 * painted. Nothing is blended or kept between calls, so whatever is drawn later covers what was
 * there.
 */
#include "output/frame_drawing.h"

#include <algorithm>
#include <cstdlib>

namespace upflow::tools {
namespace {

constexpr Colour kTextColour{255, 255, 255};
constexpr Colour kLabelBackground{0, 0, 0};

// A tiny 3 x 5 font: each glyph is five rows of three bits, high bit left.
struct Glyph {
    char c;
    uint8_t rows[5];
};
// A row's bits 4, 2, 1 are its left, middle and right pixel: '1' is 2, 6, 2, 2, 7, or 010, 110,
// 010, 010, 111. A character missing here is drawn as a gap, so new label text may need new
// glyphs.
constexpr Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'f', {3, 4, 6, 4, 4}},
    {'s', {3, 4, 2, 1, 6}}, {':', {0, 2, 0, 2, 0}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
};

}  // namespace

void Put(uint8_t* rgb, int32_t x, int32_t y, Colour c) {
    // Must precede the casts below: a negative coordinate would turn into a huge size_t offset.
    if (x < 0 || y < 0 || x >= kFrameWidth || y >= kFrameHeight) {
        return;
    }
    uint8_t* p = rgb + (static_cast<size_t>(y) * kFrameWidth + static_cast<size_t>(x)) * 3;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void FillRect(uint8_t* rgb, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour c) {
    for (int32_t y = std::max(y0, 0); y < std::min(y1, kFrameHeight); ++y) {
        for (int32_t x = std::max(x0, 0); x < std::min(x1, kFrameWidth); ++x) {
            Put(rgb, x, y, c);
        }
    }
}

// The outline of [x0, x1) x [y0, y1), `thickness` pixels inwards.
void Outline(uint8_t* rgb, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t thickness, Colour c) {
    // Boxes come from another process: keep everything inside int32 first.
    auto clampCoord = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -16, kFrameWidth + 16)); };
    // The limits lie 16 pixels outside the frame, so a cut-off side stays invisible instead of
    // showing as a false edge: x1 = 1000 becomes 496 in a frame 480 wide.
    const int32_t ax = clampCoord(x0), ay = clampCoord(y0), bx = clampCoord(x1), by = clampCoord(y1);
    if (bx <= ax || by <= ay) {
        return;
    }
    // The min and max keep a box thinner than the stroke from being painted beyond its own sides.
    FillRect(rgb, ax, ay, bx, std::min(ay + thickness, by), c);
    FillRect(rgb, ax, std::max(by - thickness, ay), bx, by, c);
    FillRect(rgb, ax, ay, std::min(ax + thickness, bx), by, c);
    FillRect(rgb, std::max(bx - thickness, ax), ay, bx, by, c);
}

int32_t TextWidth(const std::string& text) { return static_cast<int32_t>(text.size()) * kGlyphAdvance; }

// Text on a dark plate, with its top-left corner at (x, y).
void DrawText(uint8_t* rgb, int32_t x, int32_t y, const std::string& text) {
    FillRect(rgb, x - 2, y - 2, x + TextWidth(text), y + kLineHeight + 2, kLabelBackground);
    for (size_t i = 0; i < text.size(); ++i) {
        const Glyph* glyph = nullptr;
        for (const Glyph& g : kFont) {
            if (g.c == text[i]) {
                glyph = &g;
            }
        }
        if (glyph == nullptr) {
            continue;  // a blank
        }
        // Placed by index, so a skipped character still takes up its width.
        const int32_t gx = x + static_cast<int32_t>(i) * kGlyphAdvance;
        for (int32_t row = 0; row < 5; ++row) {
            for (int32_t col = 0; col < 3; ++col) {
                if ((glyph->rows[row] >> (2 - col)) & 1) {
                    FillRect(rgb, gx + col * kGlyphScale, y + row * kGlyphScale,
                             gx + (col + 1) * kGlyphScale, y + (row + 1) * kGlyphScale, kTextColour);
                }
            }
        }
    }
}

void DrawBoxLabel(uint8_t* rgb, int64_t x, int64_t y, const std::string& text) {
    const int32_t lx = static_cast<int32_t>(std::clamp<int64_t>(x, 2, kFrameWidth - TextWidth(text)));
    // The plate reaches 2 pixels beyond the text, so this leaves one free row above the box.
    // Without room there, y + 4 puts the plate just under a 2-pixel top edge, inside the box.
    const int64_t above = y - kLineHeight - 3;
    const int32_t ly = static_cast<int32_t>(
        std::clamp<int64_t>(above >= 2 ? above : y + 4, 2, kFrameHeight - kLineHeight - 2));
    DrawText(rgb, lx, ly, text);
}

void Line(uint8_t* rgb, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour c) {
    // Bresenham; the ends come from the frame's own grid, so no sum overflows.
    const int32_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int32_t error = dx + dy;
    while (true) {
        Put(rgb, x0, y0, c);
        if (x0 == x1 && y0 == y1) {
            return;
        }
        // Both tests need this one value, taken before either changes error; when both pass, the
        // step is diagonal. From (0, 0) to (4, 2) the points are (1, 1), (2, 1), (3, 2), (4, 2).
        const int32_t e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

// The bottom reaches two rows past y2: y2 = 100 covers rows up to 101, and 271 is capped at 272.
ZoneArea ZoneCoverage(const ExclusionZone& zone) {
    return ZoneArea{std::min<int32_t>(zone.x1, kFrameWidth), std::min<int32_t>(zone.y1, kFrameHeight),
                    std::min<int32_t>(zone.x2, kFrameWidth), std::min<int32_t>(zone.y2 + 2, kFrameHeight)};
}

void DrawZone(uint8_t* rgb, const ExclusionZone& zone) {
    if (zone.enable == 0) {
        return;
    }
    const ZoneArea a = ZoneCoverage(zone);
    for (int32_t y = a.y0; y < a.y1; ++y) {
        for (int32_t x = a.x0; x < a.x1; ++x) {
            // Counted from the frame's origin, not the zone's, so the stripes of overlapping zones
            // coincide.
            if ((x + y) % 8 == 0) {
                Put(rgb, x, y, kZoneColour);
            }
        }
    }
    Outline(rgb, a.x0, a.y0, a.x1, a.y1, 1, kZoneColour);
}

}  // namespace upflow::tools
