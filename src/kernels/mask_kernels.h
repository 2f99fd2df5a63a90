// Row kernels of the motion mask: the difference, the majority filter and the
// dilation, each for one row of the plane.
#pragma once

#include <cstdint>

#include "kernels/kernel_set.h"

namespace upflow {

// Threshold of the difference step: a pixel changed when its grey levels differ
// by more than this.
inline constexpr int32_t kMotionThreshold = 5;
// Entries of the work row of the word-wise filter references: the widest row
// they take in one pass (wider rows are filtered pixel by pixel).
inline constexpr int32_t kFilterRowCapacity = 1024;

// out[x] = 255 where |previous[x] - current[x]| > kMotionThreshold, else 0,
// for x in 0 .. width - 1 (width >= 1). Returns true when any pixel changed.
using DifferenceRowFn = bool (*)(const uint8_t* previous, const uint8_t* current, uint8_t* out,
                                 int32_t width);

// One output row of a 3 x 3 filter over the window clipped to the plane:
// `middle` is the row itself, `above` and `below` its neighbours, null where
// the row is the plane's first or last. width >= 1; `out` is another plane.
// Returns true when any output byte is not 0.
using WindowRowFn = bool (*)(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                             uint8_t* out, int32_t width);

// The first x in from .. width - 1 with row[x] != 0, or width when there is
// none (also when from >= width). Reads only row[from .. width - 1].
using FirstSetFn = int32_t (*)(const uint8_t* row, int32_t from, int32_t width);

struct SegmentationKernels {
    DifferenceRowFn differenceRow = nullptr;
    WindowRowFn majorityRow = nullptr;  // 255 when more than half of the window is non-zero
    WindowRowFn dilateRow = nullptr;    // bitwise OR of the window's bytes
    FirstSetFn firstSet = nullptr;      // the blob scan's search for the next set pixel
};

// Fills every entry of `kernels` for `set`: the set's twins (and those of the
// sets it includes), the references elsewhere.
void FillSegmentationKernels(KernelSet set, SegmentationKernels& kernels);

// The references, the statement of each kernel's result (mask_reference.cpp).
bool DifferenceRowReference(const uint8_t* previous, const uint8_t* current, uint8_t* out,
                            int32_t width);
bool MajorityRowReference(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                          uint8_t* out, int32_t width);
bool DilateRowReference(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                        uint8_t* out, int32_t width);
int32_t FirstSetReference(const uint8_t* row, int32_t from, int32_t width);

// The twins of each instruction set (x86/mask_<set>.cpp, neon/mask_neon.cpp,
// compiled where the set exists) put themselves into a table.
void FillSegmentationKernelsSse2(SegmentationKernels& kernels);
void FillSegmentationKernelsAvx2(SegmentationKernels& kernels);
void FillSegmentationKernelsNeon(SegmentationKernels& kernels);

}  // namespace upflow
