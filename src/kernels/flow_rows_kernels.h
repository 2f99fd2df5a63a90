// The flow update's flow rows: the column sums slid down a block of rows and
// each pixel's window sums solved into its flow, and their reference.
#pragma once

#include <cstdint>

#include "kernels/matrix_kernels.h"
#include "kernels/range_facts.h"

namespace upflow {

// Rows a flow-rows kernel takes in one call at most.
inline constexpr int32_t kFlowRowBlock = 8;

// The solve of rowCount (1 .. kFlowRowBlock) consecutive flow rows. Per row r,
// in order: the column sums col (5 floats per column, radius + 1 writable cells
// either side) take entering[r] - leaving[r] (matrix rows); the border cells
// repeat the edge columns; the window sums slide along the row and each pixel's
// 2 x 2 system is solved into flowRows[r] (dx, dy per pixel). On return col
// holds the sums of the last row. scratch is the caller's kFlowRowsScratchFloats
// floats, which a twin may use (the reference does not): a kernel keeps no
// block of that size on its stack. rows: holds only when every value of the
// rows that enter and leave and of col is finite and a multiple of 2^-124 (so
// when all the matrix rows the column sums were ever made of came from matrix
// row calls that returned kHolds); a twin may then leave them unchecked.
struct FlowRowsJob {
    float* col;
    const float* const* entering;
    const float* const* leaving;
    float* const* flowRows;
    int32_t rowCount;
    int32_t width;
    int32_t radius;
    float scale;  // 1 / (window * window)
    float* scratch;
    RangeFact rows = RangeFact::kUnknown;
};
using FlowRowsKernel = void (*)(const FlowRowsJob& job);

// The column sums of UpdateFlow live in this many cells of five floats: one
// per column plus radius + 1 on either side. A plane and window with
// width + 2 * (window / 2 + 1) above this are refused.
inline constexpr int32_t kColumnSumCells = 512;

// The flow rows' scratch (FlowRowsJob::scratch): transposed column sums of up
// to a block of rows, a copy of the sums and room to align them.
inline constexpr int32_t kFlowRowsScratchFloats = kColumnSumCells * kMatrixFields * (kFlowRowBlock + 1) + 16;

// The solve of one pixel from its window sums into its flow (dx, dy) at f,
// shared by the flow-rows reference and its twins. Static, not merely inline:
// each instruction-set file keeps its own copy, compiled for its own
// instructions.
static inline void SolvePixel(const float sums[kMatrixFields], float scale, float* f) {
    const float syy = sums[kMatGyy] * scale;
    const float sxy = sums[kMatGxy] * scale;
    const float sxx = sums[kMatGxx] * scale;
    const float ty = sums[kMatHy] * scale;
    const float tx = sums[kMatHx] * scale;

    const float syySxx = syy * sxx;
    const float sxySxy = sxy * sxy;
    const float det = syySxx - sxySxy;
    // The small constant keeps the solve finite where the window holds no
    // structure; an all-zero window gives (0, 0).
    const float inv = static_cast<float>(1.0 / (static_cast<double>(det) + 0.001));
    const float syyTx = syy * tx;
    const float sxyTy = sxy * ty;
    const float sxxTy = sxx * ty;
    const float sxyTx = sxy * tx;
    const float nx = syyTx - sxyTy;
    const float ny = sxxTy - sxyTx;
    f[0] = nx * inv;
    f[1] = ny * inv;
}

// The start of the column sums, before the first block of flow rows: per
// float i < count, col[i] = rows[0][i] * firstScale, then col[i] = col[i] +
// rows[r][i] for r = 1 .. rowCount - 1 in order (rowCount at least 1). rows:
// holds only when every value of the rows is finite and a multiple of 2^-124
// (matrix rows from calls that returned kHolds); a twin may then leave them
// unchecked, and without it goes to the reference. fact: that of the rows.
struct ColumnStartJob {
    float* col;
    const float* const* rows;
    int32_t rowCount;
    int32_t count;
    float firstScale;
    RangeFact fact = RangeFact::kUnknown;
};
using ColumnStartKernel = void (*)(const ColumnStartJob& job);

// The references (flow_rows_reference.cpp).
void FlowRowsReference(const FlowRowsJob& job);
void ColumnStartReference(const ColumnStartJob& job);

}  // namespace upflow
