// One refinement step of the dense flow on one pyramid level.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "kernels/flow_rows_kernels.h"
#include "kernels/matrix_kernels.h"
#include "kernels/range_facts.h"

namespace upflow {

// What the matrix and flow passes of one pyramid level may take as known
// (kernels/range_facts.h). A caller that knows nothing passes {}: each call
// then makes the checks it needs itself.
struct LevelFacts {
    // The set's plane check of both expansions over the flow's width and
    // height (CheckMatrixPlanes), for planes unchanged since. kUnknown: the
    // call makes it, when it reads the planes at all.
    RangeFact planes = RangeFact::kUnknown;
    // Every row of m fits the flow rows (it was written by UpdateMatrices
    // calls that returned kHolds).
    RangeFact matrices = RangeFact::kUnknown;
};

// The active set's plane check (FlowKernels::matrixPlaneCheck) of both
// expansions over width x height, which the matrix passes of one pyramid
// level share: kHolds at no cost where the set has no check.
RangeFact CheckMatrixPlanes(const ImageF32& r0, const ImageF32& r1, int32_t width, int32_t height);

// Sets m's width and height to flow's, then writes rows y0 .. y1 - 1 of m (the
// range clipped to the plane) from the two expansions r0 (previous image) and
// r1 (current image, sampled where the flow points) and the flow. A target
// whose 2 x 2 neighbourhood leaves the plane uses r0 alone.
// Returns kHolds when every row written fits (MatrixRowKernel's kHolds; also
// when nothing is written).
RangeFact UpdateMatrices(const ImageF32& r0, const ImageF32& r1, const ImageF32& flow, int32_t y0, int32_t y1,
                         ImageF32& m, LevelFacts facts = {});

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
// Returns the matrices fact of m on return: of the rows rebuilt when update is
// non-zero, else facts.matrices.
RangeFact UpdateFlow(const ImageF32& r0, const ImageF32& r1, ImageF32& flow, ImageF32& m, int32_t windowSize,
                     int update, float* scratch, LevelFacts facts = {});

}  // namespace upflow
