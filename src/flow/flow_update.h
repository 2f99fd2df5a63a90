// One refinement step of the dense flow on one pyramid level.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "kernels/flow_rows_kernels.h"
#include "kernels/matrix_kernels.h"

namespace upflow {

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
