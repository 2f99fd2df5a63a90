// Level-0 expansions kept in frame coordinates, so that the boxes of a frame
// and of the next one expand every pixel they share only once, and nothing is
// copied: each box's level-0 expansion is made, and read, where it lies in
// the frame.
//
// At level 0 the smoothing is the fixed three-tap kernel and the fit window is
// 11 x 11, so the expansion of a pixel at least kReuseMargin pixels inside its
// region reads only pixels of the region that no border rule touches: it is
// the same, bit for bit, whatever region it was made in. Such interior values
// are kept per image in a frame-sized plane with a map of the pixels it holds.
// The current image's plane of one frame holds the previous image of the next
// (the driver copies that very frame into the previous-frame plane), so the
// driver's frame count tells which plane serves which image: a plane whose
// frame is not the one asked for is emptied and taken afresh.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace upflow {

// Blur radius (1) plus the fit window's radius (5).
inline constexpr int32_t kReuseMargin = 6;

// One image's level-0 expansions in frame coordinates: five floats per pixel
// (step kFrameWidth * 5) and, per pixel, 1 when the values hold its interior
// expansion. The known pixels lie inside the rectangle knownLeft .. knownRight
// - 1, knownTop .. knownBottom - 1, which is what emptying clears.
struct FrameExpansions {
    float* values = nullptr;
    uint8_t* known = nullptr;
    int32_t knownLeft = 0;
    int32_t knownRight = 0;
    int32_t knownTop = 0;
    int32_t knownBottom = 0;
    uint64_t frame = 0;  // the frame whose image this is; 0 for none
};

struct ExpansionReuse {
    FrameExpansions images[2];
    uint64_t frame = 0;  // the frame being processed, from 1
};

// Points the reuse at its static planes (values and maps for two images),
// holding nothing. Returns 1.
int InitExpansionReuse(ExpansionReuse& reuse);

// Counts one more frame: what the current image's plane held now belongs to
// the previous image.
void BeginReuseFrame(ExpansionReuse& reuse);

// The plane of the current frame's current image (previousImage false) or of
// its previous image (true), emptied first when it held another frame.
FrameExpansions& ExpansionsOf(ExpansionReuse& reuse, bool previousImage);

// The level-0 expansion of a region's smoothed image `source` (the region at
// frame column x, row y), as PolynomialExpansion gives it, made in place in
// `frame`: `expansion` becomes the view of the region there (step of a frame
// row). Interior pixels that `frame` holds stay as they are; the rest are
// expanded there, the interior ones among them kept, the border bands (whose
// values belong to this region alone) no longer held. A region that does not
// fit the frame is expanded into `expansion` as it was given. Returns the
// number of pixels expanded (the others were already there).
//
// The view stays valid until the next region is expanded in the same plane:
// its border bands may overwrite what this one left.
int32_t ExpandReusing(const ImageF32& source, ImageF32& expansion, FrameExpansions& frame, int32_t x,
                      int32_t y);

}  // namespace upflow
