// Motion mask: which pixels changed since the previous frame, cleaned by a 3 x 3
// majority filter and grown by a 3 x 3 dilation.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace upflow {

// Threshold of the difference step: a pixel changed when its grey levels differ
// by more than this.
inline constexpr int32_t kMotionThreshold = 5;
// Entries of the filters' work row: the widest plane the word-wise filters take.
inline constexpr int32_t kFilterRowCapacity = 1024;

// Writes the cleaned 0/255 motion mask of `current` against `previous` into
// `motionMask`, using `maskScratch` for the plane between the two filters.
// `maskScratch` is the header the pipeline keeps for this stage: while its data
// is null no previous frame exists, so the call points it at the stage's static
// 480 x 272 scratch plane (with the width, height and step of `current`), clears
// current.step x current.height bytes of the motion mask and returns.
// `current` must not be larger than the frame: the scratch plane holds 480 x 272 bytes.
void BuildMotionMask(const ImageU8& current, const ImageU8& previous, ImageU8& motionMask,
                     ImageU8& maskScratch);

// mask = 255 where |previous - current| > 5, else 0, four pixels per 32-bit
// word. Takes width and height from `current` (and writes them into `mask`);
// every plane advances by its own step. A width that is not a multiple of 4
// has its last width % 4 columns compared one by one, by the same rule, so
// every column of the mask is written.
void DifferenceMask(const ImageU8& previous, const ImageU8& current, ImageU8& mask);

// 3 x 3 majority filter over the window clipped to the plane: 255 when more
// than half (rounded down) of the window's pixels are non-zero, else 0.
// Sets dst's width and height from src; `src` and `dst` are different planes.
// Planes 1 to 1024 wide take the word-wise path; wider planes go through the
// reference, which needs no work row; an empty plane writes nothing. The
// clipped-window rule covers planes of one row or one column as well. Returns 1.
int MajorityFilter3x3(const ImageU8& src, ImageU8& dst);

// 3 x 3 dilation over the clipped window: the bitwise OR of the window's bytes.
// Sizes are handled as in MajorityFilter3x3. Returns 1.
int Dilate3x3(const ImageU8& src, ImageU8& dst);

// Plain per-pixel statements of the three steps. The fast paths above must
// produce exactly their bytes; tests compare the two.
void DifferenceMaskReference(const ImageU8& previous, const ImageU8& current, ImageU8& mask);
int MajorityFilter3x3Reference(const ImageU8& src, ImageU8& dst);
int Dilate3x3Reference(const ImageU8& src, ImageU8& dst);

}  // namespace upflow
