// The resampling's row kernels: one destination row of a bilinear resize of
// a grey plane or of a flow plane, and their references.
#pragma once

#include <cstdint>

#include "kernels/kernel_set.h"

namespace upflow {

// What a twin has found out about a resampling's columns, kept by the caller
// for every row that shares them: a twin that scans the columns before it
// takes a row (NEON) scans them once and reads its notes after. The caller
// clears them (known false) whenever it changes the columns; the references
// and the twins without a scan leave them alone.
struct ColumnNotes {
    bool known = false;
    int32_t count = 0;      // the pixels the notes are about
    int32_t values[3] = {};  // the twin's own
};

// The horizontal mapping of a resampling, per destination column: the lower
// and the upper source column and the weight of the upper one; and the
// caller's notes on them, or nullptr (each row then scans afresh).
struct ResampleColumns {
    const int32_t* lower;
    const int32_t* upper;
    const float* weight;
    ColumnNotes* notes = nullptr;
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
