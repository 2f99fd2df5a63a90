// One refinement step of the dense flow on one pyramid level.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "flow/flow_kernels.h"

namespace upflow {

// Fields of a pixel of the matrix plane (five floats per pixel): the 2 x 2
// system A^T A (gyy, gxy, gxx) and A^T e (hy, hx), vertical components first.
enum MatrixField : int32_t {
    kMatGyy = 0,
    kMatGxy = 1,
    kMatGxx = 2,
    kMatHy = 3,
    kMatHx = 4,
};
inline constexpr int32_t kMatrixFields = 5;

// Confidence of pixels near the plane's edges, by distance from the edge
// (0 = the edge row or column); pixels five or more away keep weight 1.
inline constexpr int32_t kBorderBand = 5;
inline constexpr float BorderWeights[kBorderBand] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};
// A border scale multiplies up to four weights: with each in [1/8, 1] it lies
// in [2^-12, 1], which the matrix row kernels may rely on.
static_assert([] {
    for (const float w : BorderWeights) {
        if (!(w >= 0.125f && w <= 1.0f)) return false;
    }
    return true;
}());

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

// Sets m's width and height to flow's, then writes rows y0 .. y1 - 1 of m (the
// range clipped to the plane) from the two expansions r0 (previous image) and
// r1 (current image, sampled where the flow points) and the flow. A target
// whose 2 x 2 neighbourhood leaves the plane uses r0 alone.
// Returns whether every row written fits (MatrixRowKernel's true).
bool UpdateMatrices(const ImageF32& r0, const ImageF32& r1, const ImageF32& flow, int32_t y0,
                    int32_t y1, ImageF32& m);

// The active set's plane check (FlowKernels::matrixPlaneCheck) of both
// expansions over width x height: what the matrix passes of one pyramid level
// may share instead of checking the planes each time. True at no cost where
// the set has no check.
bool MatrixPlanesChecked(const ImageF32& r0, const ImageF32& r1, int32_t width, int32_t height);

// UpdateMatrices with the check already made: planesChecked is
// MatrixPlanesChecked(r0, r1, flow.width, flow.height), or false, for planes
// unchanged since.
bool UpdateMatricesChecked(const ImageF32& r0, const ImageF32& r1, bool planesChecked, const ImageF32& flow,
                           int32_t y0, int32_t y1, ImageF32& m);

// Rows of the matrix plane rebuilt together at least (for a plane this wide).
int32_t MinBandRows(int32_t windowSize, int32_t width);

// The band schedule of UpdateFlow: once row y of the flow is final, the rows
// bandStart .. returned end - 1 of the matrix plane may be rebuilt. Returns -1
// when no band is due after row y. A band ends windowSize rows above the
// current row (those rows have left every running sum), is at least
// minBandRows long, and the last row closes the final band.
int32_t FlowBandEnd(int32_t y, int32_t height, int32_t windowSize, int32_t minBandRows,
                    int32_t bandStart);

// Replaces every displacement of flow by the solution of the window-summed
// system of m around it (window windowSize x windowSize, edges repeated). With
// update non-zero, m is rebuilt from the new flow band by band, so that on
// return it matches UpdateMatrices over all rows.
// Refused, with flow and m left untouched: an empty plane, a window below 1, or
// a plane too wide for the column sums with this window (see kColumnSumCells;
// 496 columns with window 15), or no scratch. scratch is kFlowRowsScratchFloats
// floats of the caller's, for the flow-rows kernel.
void UpdateFlow(const ImageF32& r0, const ImageF32& r1, ImageF32& flow, ImageF32& m,
                int32_t windowSize, int update, float* scratch);

// UpdateFlow with the plane check already made, as for UpdateMatricesChecked,
// and matricesFit: true only when every row of m fits (it was written by
// UpdateMatrices calls that returned true; false is always sound). Returns
// the same of m on return: of the rows rebuilt when update is non-zero, else
// matricesFit.
bool UpdateFlowChecked(const ImageF32& r0, const ImageF32& r1, bool planesChecked, bool matricesFit,
                       ImageF32& flow, ImageF32& m, int32_t windowSize, int update, float* scratch);

}  // namespace upflow
