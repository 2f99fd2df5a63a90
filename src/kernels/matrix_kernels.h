// The flow update's matrix row: the 2 x 2 system of every pixel of a row,
// made from the two expansions at the flow's targets, and its reference.
#pragma once

#include <cstdint>

#include "kernels/kernel_set.h"
#include "kernels/range_facts.h"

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

// The planes one matrix row is made from: the current image's expansion (read
// at the flow's targets) and the flow plane's size.
struct MatrixRowSource {
    const float* r1;  // expansion of the current image, pixel (0, 0)
    int32_t r1Step;   // floats per row of r1
    int32_t width;    // of the flow plane (and of both expansions)
    int32_t height;
    // Holds only when the set's plane check (FlowKernels::matrixPlaneCheck)
    // passed on r1 (width x height) and on the rows of the previous image's
    // expansion the kernel is given, and neither has changed since: the
    // kernel may then leave the plane values unchecked.
    RangeFact planes;
};

// Matrix plane pixels x0 .. x1 - 1 of row y: r0Row, flowRow and out point at
// pixel 0 of the row. scale[x - x0] is the border scale of pixel x: 1 for a
// pixel that takes none (multiplying by 1 changes no bit, so a kernel may),
// else a product of up to four BorderWeights (flow_update.h), so between 2^-12
// and 1. Returns kHolds only when every value it wrote is zero or of a
// magnitude in [2^-101, 2^52) (kMatrixValuesFloor, kMatrixValuesCeiling).
using MatrixRowKernel = RangeFact (*)(const MatrixRowSource& source, const float* r0Row,
                                 const float* flowRow, int32_t y, int32_t x0, int32_t x1,
                                 const float* scale, float* out);

// What a matrix row's kHolds promises of its values, and what FlowRowsJob's
// rows fact asks of the rows and sums: each value a multiple of 2^-124 (as a
// float of a magnitude at least 2^-101 is, and zero) and finite.
inline constexpr float kMatrixValuesFloor = 0x1p-101f;
inline constexpr float kMatrixValuesCeiling = 0x1p52f;

// Whether every value of an expansion plane (height rows of kExpansionFields
// x width floats, step floats apart) lies where the set's matrix row needs no
// check of it. Made once per plane and pyramid level for all the matrix passes
// that read it; a set whose matrix row needs no such fact has none (nullptr)
// and pays nothing.
using MatrixPlaneCheckKernel = bool (*)(const float* plane, int32_t step, int32_t width, int32_t height);

// The reference (matrix_reference.cpp).
RangeFact MatrixRowReference(const MatrixRowSource& source, const float* r0Row, const float* flowRow,
                        int32_t y, int32_t x0, int32_t x1, const float* scale, float* out);

}  // namespace upflow
