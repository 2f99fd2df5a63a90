// The row kernels of the dense flow, as one table per instruction set.
//
// Each stage keeps its loops over rows and calls these through the active
// table. The readable scalar reference of every kernel lives in its stage's
// .cpp (named ...Reference); the SIMD twins live together per instruction set
// in flow_kernels_{sse2,avx2,neon}.cpp and give the same bits for every input.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "common/kernel_set.h"

namespace upflow {

// The widest row any flow kernel is given: the frame width.
inline constexpr int32_t kFlowKernelMaxWidth = kFrameWidth;
// The blur's largest radius (kernel size 31).
inline constexpr int32_t kBlurMaxRadius = 15;

// --- Gaussian blur -------------------------------------------------------

// Taps are bounded when each is zero or of a magnitude in [2^-40, 2^41). A
// bounded tap is then a multiple of 2^-63, so a row pass of 8-bit samples by
// bounded taps makes only zeros and multiples of 2^-63 below 2^54 in
// magnitude, and never -0 (each sum starts from +0); a column pass of such
// values by bounded taps makes products and sums that are zeros or multiples
// of 2^-126 below 2^101: none is subnormal, none infinite. A set whose float
// unit flushes subnormals (NEON) may then leave its checks out.
bool BlurTapsBounded(const float* taps, int32_t count);

// Row pass of one row: out[x] = sum over j = 0 .. 2 radius of
// taps[j] * src[col(x - radius + j)], from 0, in order of j, single precision.
// col mirrors on the left (-1 reads 1) and repeats the last sample on the
// right; a mirrored position past a short line is held at the last sample.
// width 1 .. kFlowKernelMaxWidth, radius 0 .. kBlurMaxRadius. tapsBounded is
// true only when BlurTapsBounded(taps, 2 radius + 1); false is always sound.
using BlurRowKernel = void (*)(const uint8_t* src, int32_t width, const float* taps,
                               int32_t radius, bool tapsBounded, float* out);

// Column pass of one row: out[x] = sum over j < tapCount of taps[j] * rows[j][x],
// from 0, in order of j, tapCount 1 .. 2 kBlurMaxRadius + 1, width 1 ..
// kFlowKernelMaxWidth. The caller resolves the border rows. rowPassBounded
// is true only when BlurTapsBounded(taps, tapCount) and every value of the
// rows is an output of a row pass (BlurRowKernel, whose twins all give the
// same bits) of 8-bit samples by bounded taps; false is always sound.
using BlurColumnKernel = void (*)(const float* const* rows, const float* taps, int32_t tapCount,
                                  int32_t width, bool rowPassBounded, float* out);

// --- Resampling ----------------------------------------------------------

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

// --- Polynomial expansion ------------------------------------------------

// The fixed tables and the four entries of the inverse moment matrix.
struct ExpansionConstants {
    float g[6];
    float xg[6];
    float xxg[6];
    double ig11;
    double ig03;
    double ig33;
    double ig55;
};

// One row of the expansion, or a stretch of it: rows[i] is the source row
// y - 5 + i (the caller repeats the first and last rows past the edges), width
// floats each; out (pixel 0 of the row) gets (ry, rx, ryy, rxx, rxy) for the
// pixels x0 .. x1 - 1 (0 <= x0 < x1 <= width) and nothing else. The columns
// beyond the row's ends repeat its edge columns whatever the stretch, so a
// stretch has the bits of the same pixels of the whole row.
using ExpansionRowKernel = void (*)(const float* const* rows, int32_t width, int32_t x0, int32_t x1,
                                    const ExpansionConstants& k, float* out);

// Whether a set's expansion row takes a source: every value of its rows 0 ..
// height - 1 (step floats apart, width floats each). A set whose float unit
// takes every value has none; one that flushes subnormals (NEON) checks each
// source once, and a source that fails goes to the reference.
using ExpansionSourceCheck = bool (*)(const float* data, int32_t step, int32_t width, int32_t height);

// --- Flow update -----------------------------------------------------------

// The planes one matrix row is made from: the current image's expansion (read
// at the flow's targets) and the flow plane's size.
struct MatrixRowSource {
    const float* r1;  // expansion of the current image, pixel (0, 0)
    int32_t r1Step;   // floats per row of r1
    int32_t width;    // of the flow plane (and of both expansions)
    int32_t height;
    // True only when the set's plane check (FlowKernels::matrixPlaneCheck)
    // passed on r1 (width x height) and on the rows of the previous image's
    // expansion the kernel is given, and neither has changed since: the
    // kernel may then leave the plane values unchecked. False is always sound.
    bool planesChecked;
};

// Matrix plane pixels x0 .. x1 - 1 of row y: r0Row, flowRow and out point at
// pixel 0 of the row. scale[x - x0] is the border scale of pixel x: 1 for a
// pixel that takes none (multiplying by 1 changes no bit, so a kernel may),
// else a product of up to four BorderWeights (flow_update.h), so between 2^-12
// and 1. Returns true only when every value it wrote is zero or of a
// magnitude in [2^-101, 2^52) (kMatrixValuesFloor, kMatrixValuesCeiling);
// false is always sound.
using MatrixRowKernel = bool (*)(const MatrixRowSource& source, const float* r0Row,
                                 const float* flowRow, int32_t y, int32_t x0, int32_t x1,
                                 const float* scale, float* out);

// What a matrix row's true promises of its values, and what FlowRowsJob's
// rowsFit asks of the rows and sums: each value a multiple of 2^-124 (as a
// float of a magnitude at least 2^-101 is, and zero) and finite.
inline constexpr float kMatrixValuesFloor = 0x1p-101f;
inline constexpr float kMatrixValuesCeiling = 0x1p52f;

// Whether every value of an expansion plane (height rows of kExpansionFields
// x width floats, step floats apart) lies where the set's matrix row needs no
// check of it. Made once per plane and pyramid level for all the matrix passes
// that read it; a set whose matrix row needs no such fact has none (nullptr)
// and pays nothing.
using MatrixPlaneCheckKernel = bool (*)(const float* plane, int32_t step, int32_t width, int32_t height);

// Rows a flow-rows kernel takes in one call at most.
inline constexpr int32_t kFlowRowBlock = 8;

// The solve of rowCount (1 .. kFlowRowBlock) consecutive flow rows. Per row r,
// in order: the column sums col (5 floats per column, radius + 1 writable cells
// either side) take entering[r] - leaving[r] (matrix rows); the border cells
// repeat the edge columns; the window sums slide along the row and each pixel's
// 2 x 2 system is solved into flowRows[r] (dx, dy per pixel). On return col
// holds the sums of the last row. scratch is the caller's kFlowRowsScratchFloats
// floats, which a twin may use (the reference does not): a kernel keeps no
// block of that size on its stack. rowsFit: true only when every value of the
// rows that enter and leave and of col is finite and a multiple of 2^-124 (so
// when all the matrix rows the column sums were ever made of came from matrix
// row calls that returned true); a twin may then leave them unchecked. False
// is always sound.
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
    bool rowsFit = false;
};
using FlowRowsKernel = void (*)(const FlowRowsJob& job);

struct FlowKernels {
    BlurRowKernel blurRow = nullptr;
    BlurColumnKernel blurColumn = nullptr;
    ResizeRowKernel resizeRow = nullptr;
    ResizeFlowRowKernel resizeFlowRow = nullptr;
    ExpansionRowKernel expansionRow = nullptr;
    ExpansionSourceCheck expansionSourceFits = nullptr;  // nullptr: every source
    MatrixRowKernel matrixRow = nullptr;
    MatrixPlaneCheckKernel matrixPlaneCheck = nullptr;
    FlowRowsKernel flowRows = nullptr;
};

// The references.
void BlurRowReference(const uint8_t* src, int32_t width, const float* taps, int32_t radius,
                      bool tapsBounded, float* out);
void BlurColumnReference(const float* const* rows, const float* taps, int32_t tapCount,
                         int32_t width, bool rowPassBounded, float* out);
void ResizeRowReference(const float* row0, const float* row1, float b, const ResampleColumns& columns,
                        int32_t count, float* out);
void ResizeFlowRowReference(const float* row0, const float* row1, float b,
                            const ResampleColumns& columns, int32_t count, float factor, float* out);
void ExpansionRowReference(const float* const* rows, int32_t width, int32_t x0, int32_t x1,
                           const ExpansionConstants& k, float* out);
bool MatrixRowReference(const MatrixRowSource& source, const float* r0Row, const float* flowRow,
                        int32_t y, int32_t x0, int32_t x1, const float* scale, float* out);
void FlowRowsReference(const FlowRowsJob& job);

// The expansion row of `kernels` for `source`: the set's, or the reference
// when the set's cannot take the source.
ExpansionRowKernel ExpansionRowFor(const FlowKernels& kernels, const ImageF32& source);

// Fills every entry of `kernels` for `set`: the set's twins (and those of the
// sets it includes), the references elsewhere.
void FillFlowKernels(KernelSet set, FlowKernels& kernels);

}  // namespace upflow
