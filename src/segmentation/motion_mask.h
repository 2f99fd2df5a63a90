// Motion mask: which pixels changed since the previous frame, cleaned by a 3 x 3
// majority filter and grown by a 3 x 3 dilation.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "kernels/mask_kernels.h"

namespace upflow {

// Rows of the largest plane whose empty rows the mask stage skips (a taller
// plane goes through the three steps whole).
inline constexpr int32_t kMaskRowCapacity = kFrameHeight;

// What the mask stage keeps from frame to frame. The pipeline points `scratch`
// at a frame-sized static plane at start-up.
struct MotionMaskState {
    ImageU8 scratch;         // the plane between the majority filter and the dilation
    bool seenFrame = false;  // false until the first frame: there is no previous frame yet
};

// Writes the cleaned 0/255 motion mask of `current` against `previous` into
// `motionMask`, through state.scratch (which must hold current's width and
// height at its own step). The first call, with state.seenFrame false, has no
// previous frame: nothing can have moved, so it only clears
// current.step x current.height bytes of the motion mask and marks the frame seen.
void BuildMotionMask(const ImageU8& current, const ImageU8& previous, ImageU8& motionMask,
                     MotionMaskState& state);

// The three steps, each a loop over the rows calling the active row kernel
// (kernels/kernel_dispatch.h). Every plane advances by its own step.

// mask = 255 where |previous - current| > 5, else 0, over current's width and
// height (written into `mask`'s width and height), every column included.
void DifferenceMask(const ImageU8& previous, const ImageU8& current, ImageU8& mask);

// 3 x 3 majority filter over the window clipped to the plane: 255 when more
// than half (rounded down) of the window's pixels are non-zero, else 0.
// Sets dst's width and height from src; `src` and `dst` are different planes.
// Any width is taken; an empty plane writes nothing. The clipped-window rule
// covers planes of one row or one column as well. Returns 1.
int MajorityFilter3x3(const ImageU8& src, ImageU8& dst);

// 3 x 3 dilation over the clipped window: the bitwise OR of the window's bytes.
// Sizes are handled as in MajorityFilter3x3. Returns 1.
int Dilate3x3(const ImageU8& src, ImageU8& dst);

}  // namespace upflow
