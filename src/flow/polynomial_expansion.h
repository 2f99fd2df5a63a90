// Local quadratic fits of a float image: five coefficients per pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/image.h"
#include "kernels/expansion_kernels.h"

namespace upflow {

// A small dense matrix: rows x columns floats, row-major, rows packed.
struct MatrixHeader {
    int32_t rows;
    int32_t columns;
    float* data;
};

// The source rows that row y of the expansion reads, from y - 5 to y + 5;
// rows above the first and below the last repeat them.
inline void ExpansionSourceRows(const ImageF32& src, int32_t y, const float* rows[2 * kExpansionRadius + 1]) {
    if (y >= kExpansionRadius && y + kExpansionRadius < src.height) {
        // Most rows repeat none: the rows are one step apart.
        const float* row = src.data + static_cast<ptrdiff_t>(y - kExpansionRadius) * src.step;
        for (int32_t i = 0; i <= 2 * kExpansionRadius; ++i, row += src.step) {
            rows[i] = row;
        }
        return;
    }
    for (int32_t i = -kExpansionRadius; i <= kExpansionRadius; ++i) {
        const int32_t row = y + i < 0 ? 0 : (y + i > src.height - 1 ? src.height - 1 : y + i);
        rows[kExpansionRadius + i] = src.data + static_cast<ptrdiff_t>(row) * src.step;
    }
}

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

// The same tables, built on the first call and kept: they never change, and
// building them (the moment matrix and its inverse) for every region of
// every level cost the camera about 80,000 instructions a busy frame.
const ExpansionConstants& LevelExpansionConstants();

// Writes (ry, rx, ryy, rxx, rxy) for every pixel of src into `expansion`
// (pixel (x, y) at y * step + 5 * x) and gives it src's width and height.
// Samples beyond the image are taken from the nearest row and column.
// A source wider than kExpansionMaxWidth is refused: the expansion gets width
// and height 0 and nothing is written.
void PolynomialExpansion(const ImageF32& src, ImageF32& expansion);

}  // namespace upflow
