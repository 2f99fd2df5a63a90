// Row kernels of the motion mask: the difference, the majority filter and the
// dilation, each for one row of the plane.
#pragma once

#include <cstdint>

#include "common/kernel_set.h"

namespace upflow {

// out[x] = 255 where |previous[x] - current[x]| > kMotionThreshold, else 0,
// for x in 0 .. width - 1.
using DifferenceRowFn = void (*)(const uint8_t* previous, const uint8_t* current, uint8_t* out,
                                 int32_t width);

// One output row of a 3 x 3 filter over the window clipped to the plane:
// `middle` is the row itself, `above` and `below` its neighbours, null where
// the row is the plane's first or last. width >= 1; `out` is another plane.
using WindowRowFn = void (*)(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                             uint8_t* out, int32_t width);

struct SegmentationKernels {
    DifferenceRowFn differenceRow = nullptr;
    WindowRowFn majorityRow = nullptr;  // 255 when more than half of the window is non-zero
    WindowRowFn dilateRow = nullptr;    // bitwise OR of the window's bytes
};

// Fills every entry of `kernels` for `set`: the set's twins (and those of the
// sets it includes), the references elsewhere.
void FillSegmentationKernels(KernelSet set, SegmentationKernels& kernels);

// The references, in motion_mask.cpp: the statement of each kernel's bytes.
void DifferenceRowReference(const uint8_t* previous, const uint8_t* current, uint8_t* out,
                            int32_t width);
void MajorityRowReference(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                          uint8_t* out, int32_t width);
void DilateRowReference(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                        uint8_t* out, int32_t width);

}  // namespace upflow
