// Drawing on a 480 x 272 RGB frame (3 bytes a pixel, row after row): the
// pieces the annotated output and the tuning studio's layers share. Every
// call clips to the frame, so boxes from anywhere are safe to draw.
#pragma once

#include <cstdint>
#include <string>

#include <upflow/frame_exchange.h>

#include "common/image.h"

namespace upflow::tools {

struct Colour {
    uint8_t r, g, b;
};

inline constexpr Colour kZoneColour{255, 50, 50};
inline constexpr int32_t kGlyphScale = 2;  // 3 x 5 glyphs drawn as 6 x 10 pixels
inline constexpr int32_t kGlyphAdvance = 4 * kGlyphScale;
inline constexpr int32_t kLineHeight = 5 * kGlyphScale;

void Put(uint8_t* rgb, int32_t x, int32_t y, Colour c);
// Fills [x0, x1) x [y0, y1).
void FillRect(uint8_t* rgb, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour c);
// The outline of [x0, x1) x [y0, y1), `thickness` pixels inwards.
void Outline(uint8_t* rgb, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t thickness, Colour c);
// A straight line, one pixel wide, both ends included.
void Line(uint8_t* rgb, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour c);

int32_t TextWidth(const std::string& text);
// Digits, 'f', 's', ':', '.', '-' and blanks in white on a dark plate, with
// the text's top-left corner at (x, y).
void DrawText(uint8_t* rgb, int32_t x, int32_t y, const std::string& text);
// A label for the box whose top-left corner is (x, y): above the box when
// there is room, else just inside its top edge.
void DrawBoxLabel(uint8_t* rgb, int64_t x, int64_t y, const std::string& text);

// The pixels an enabled zone covers: a box is held when it lies in columns
// x1 .. x2-1 and rows y1 .. y2+1, so that is the area drawn.
struct ZoneArea {
    int32_t x0, y0, x1, y1;  // [x0, x1) x [y0, y1), clipped to the frame
};
ZoneArea ZoneCoverage(const ExclusionZone& zone);
// A hatched red area with a one-pixel outline; a disabled zone draws nothing.
void DrawZone(uint8_t* rgb, const ExclusionZone& zone);

}  // namespace upflow::tools
