// Local quadratic fits of a float image: five coefficients per pixel.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "flow/flow_kernels.h"

namespace upflow {

// A small dense matrix: rows x columns floats, row-major, rows packed.
struct MatrixHeader {
    int32_t rows;
    int32_t columns;
    float* data;
};

// Fields of a pixel in an expansion plane (five floats per pixel).
enum ExpansionField : int32_t {
    kExpRy = 0,   // coefficient of y
    kExpRx = 1,   // coefficient of x
    kExpRyy = 2,  // coefficient of y^2
    kExpRxx = 3,  // coefficient of x^2
    kExpRxy = 4,  // coefficient of x*y
};
inline constexpr int32_t kExpansionFields = 5;

// The fit window reaches this many pixels either side of the fitted pixel.
inline constexpr int32_t kExpansionRadius = 5;
// Widest source the expansion's row buffer serves: the frame width.
inline constexpr int32_t kExpansionMaxWidth = kFrameWidth;

// Inverts the symmetric positive-definite matrix of `a` into `b` by Cholesky
// factorisation: n = a.rows, m = b.rows right-hand-side columns (the `columns`
// fields are not read); b must hold n x m zeros on entry, of which the diagonal
// is set to 1. On success b holds the inverse, a the factor with the
// reciprocals of its diagonal, and the result is 1. A pivot below 1.192093e-7
// gives 0 at once.
int CholeskyInvert(MatrixHeader a, MatrixHeader b);

// The 6 x 6 moment matrix of the fit's Gaussian weight in the basis
// (1, x, y, x^2, y^2, x*y), summed over the 11 x 11 window.
void BuildMomentMatrix(float* moments36);

// The weight tables g, x g and x^2 g and the four entries of the inverse
// moment matrix that the coefficients use, as PolynomialExpansion builds them
// on every call.
ExpansionConstants BuildExpansionConstants();

// Writes (ry, rx, ryy, rxx, rxy) for every pixel of src into `expansion`
// (pixel (x, y) at y * step + 5 * x) and gives it src's width and height.
// Samples beyond the image are taken from the nearest row and column.
// A source wider than kExpansionMaxWidth is refused: the expansion gets width
// and height 0 and nothing is written.
void PolynomialExpansion(const ImageF32& src, ImageF32& expansion);

}  // namespace upflow
