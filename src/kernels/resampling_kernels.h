// The resampling's row kernels: one destination row of a bilinear resize of
// a grey plane or of a flow plane, and their references.
#pragma once

#include <cstdint>

#include "kernels/kernel_set.h"

namespace upflow {

// The horizontal mapping of a resampling, per destination column: the lower
// and the upper source column and the weight of the upper one.
struct ResampleColumns {
    const int32_t* lower;
    const int32_t* upper;
    const float* weight;
};

// One destination row of ResizeBilinear: out[i] is the whole grey level of
// the bilinear sample between source rows row0 (weight 1 - b) and row1
// (weight b) at columns[i], for i < count. out overlaps neither source row
// (here and in the flow row below).
using ResizeRowKernel = void (*)(const float* row0, const float* row1, float b,
                                 const ResampleColumns& columns, int32_t count, float* out);

// One destination row of ResizeFlow: both components of the bilinear sample
// of two-float rows, times factor, unrounded.
using ResizeFlowRowKernel = void (*)(const float* row0, const float* row1, float b,
                                     const ResampleColumns& columns, int32_t count, float factor,
                                     float* out);

// The references (resampling_reference.cpp).
void ResizeRowReference(const float* row0, const float* row1, float b, const ResampleColumns& columns,
                        int32_t count, float* out);
void ResizeFlowRowReference(const float* row0, const float* row1, float b,
                            const ResampleColumns& columns, int32_t count, float factor, float* out);

// Whole grey level of a resampled value: cut toward zero to an unsigned
// integer, of which the low eight bits remain. Values that no 32-bit unsigned
// integer holds (NaN, negatives, 2^32 and above) give 0: below zero the cut is
// 0, and every float from 2^32 up is a multiple of 512.
uint32_t GreyLevelOf(float value);

}  // namespace upflow
