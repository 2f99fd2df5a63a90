// One refinement step of the dense flow on one pyramid level.
#pragma once

#include <cstdint>

#include "common/image.h"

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

// The column sums of UpdateFlow live in this many cells of five floats: one
// per column plus radius + 1 on either side. A plane and window with
// width + 2 * (window / 2 + 1) above this are refused.
inline constexpr int32_t kColumnSumCells = 512;

// floor(v) as a 32-bit integer. NaN and values below the 32-bit range give
// INT32_MIN, values above it INT32_MAX, so that nothing converts out of range
// and such a position lies outside every plane.
int32_t FloorToInt(float v);

// The product of the border weights that apply at (x, y) in a width x height
// plane; 1 away from the edges.
float BorderScale(int32_t x, int32_t y, int32_t width, int32_t height);

// Sets m's width and height to flow's, then writes rows y0 .. y1 - 1 of m (the
// range clipped to the plane) from the two expansions r0 (previous image) and
// r1 (current image, sampled where the flow points) and the flow. A target
// whose 2 x 2 neighbourhood leaves the plane uses r0 alone.
void UpdateMatrices(const ImageF32& r0, const ImageF32& r1, const ImageF32& flow, int32_t y0,
                    int32_t y1, ImageF32& m);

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
// 496 columns with window 15).
void UpdateFlow(const ImageF32& r0, const ImageF32& r1, ImageF32& flow, ImageF32& m,
                int32_t windowSize, int update);

}  // namespace upflow
