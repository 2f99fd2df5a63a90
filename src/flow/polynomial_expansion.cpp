#include "flow/polynomial_expansion.h"

#include <cmath>
#include <cstddef>

#include "kernels/kernel_dispatch.h"
#include "kernels/flow_kernels.h"

namespace upflow {
namespace {

constexpr int32_t kBasis = 6;  // 1, x, y, x^2, y^2, x*y

// Gaussian of sigma 1.2 at offsets 0..5, normalised over -5..5. These exact
// single-precision values are the weights; computing them afresh from the
// formula differs in the last bits, so they are kept as constants.
constexpr float kWeight[kExpansionRadius + 1] = {
    0.332452714f, 0.234927148f, 0.0828978270f, 0.0146069573f, 0.00128523598f, 5.64693255e-5f,
};

inline float WeightAt(int32_t offset) {
    return kWeight[offset < 0 ? -offset : offset];
}

}  // namespace

int CholeskyInvert(MatrixHeader a, MatrixHeader b) {
    const int32_t n = a.rows;
    const int32_t m = b.rows;
    float* A = a.data;
    float* B = b.data;
    // Right-hand side: the identity's ones on B's diagonal (row stride m).
    for (int32_t k = 0; k < n && k < m; ++k) {
        B[k * m + k] = 1.0f;
    }

    // Factorisation in place; the diagonal keeps the reciprocal of the
    // factor's diagonal, so the substitutions multiply instead of divide.
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            float s = A[i * n + j];
            for (int32_t k = 0; k < j; ++k) {
                const float product = A[i * n + k] * A[j * n + k];
                s = s - product;
            }
            A[i * n + j] = s * A[j * n + j];
        }
        float s = A[i * n + i];
        for (int32_t k = 0; k < i; ++k) {
            const float product = A[i * n + k] * A[i * n + k];
            s = s - product;
        }
        if (static_cast<double>(s) < 1.192093e-7) {
            return 0;
        }
        A[i * n + i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s)));
    }

    // Forward substitution with the factor.
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < m; ++j) {
            float s = B[i * m + j];
            for (int32_t k = 0; k < i; ++k) {
                const float product = A[i * n + k] * B[k * m + j];
                s = s - product;
            }
            B[i * m + j] = A[i * n + i] * s;
        }
    }

    // Back substitution with its transpose.
    for (int32_t i = n - 1; i >= 0; --i) {
        for (int32_t j = 0; j < m; ++j) {
            float s = B[i * m + j];
            for (int32_t k = n - 1; k > i; --k) {
                const float product = A[k * n + i] * B[k * m + j];
                s = s - product;
            }
            B[i * m + j] = A[i * n + i] * s;
        }
    }
    return 1;
}

void BuildMomentMatrix(float* moments36) {
    float s00 = 0.0f;
    float s11 = 0.0f;
    float s33 = 0.0f;
    float s55 = 0.0f;
    for (int32_t y = -kExpansionRadius; y <= kExpansionRadius; ++y) {
        const float fy = static_cast<float>(y);
        for (int32_t x = -kExpansionRadius; x <= kExpansionRadius; ++x) {
            const float fx = static_cast<float>(x);
            const float p = WeightAt(x) * WeightAt(y);
            const float px = p * fx;
            const float t = px * fx;
            s00 += p;
            s11 += t;
            const float tx = t * fx;
            const float txx = tx * fx;
            s33 += txx;
            const float ty = t * fy;
            const float tyy = ty * fy;
            s55 += tyy;
        }
    }
    for (int32_t i = 0; i < kBasis * kBasis; ++i) {
        moments36[i] = 0.0f;
    }
    float(*G)[kBasis] = reinterpret_cast<float(*)[kBasis]>(moments36);
    G[0][0] = s00;
    G[1][1] = G[2][2] = G[0][3] = G[3][0] = G[0][4] = G[4][0] = s11;
    G[3][3] = G[4][4] = s33;
    G[5][5] = G[3][4] = G[4][3] = s55;
}

// g(k), k g(k) and k^2 g(k) for k = 0..5 (the negative offsets follow from
// symmetry: g and k^2 g even, k g odd) and the four entries of the inverse
// moment matrix that the coefficients need.
ExpansionConstants BuildExpansionConstants() {
    ExpansionConstants k{};
    for (int32_t i = 0; i <= kExpansionRadius; ++i) {
        k.g[i] = kWeight[i];
        k.xg[i] = static_cast<float>(i) * kWeight[i];
        k.xxg[i] = static_cast<float>(i * i) * kWeight[i];
    }
    float moments[kBasis * kBasis];
    float inverse[kBasis * kBasis] = {};
    BuildMomentMatrix(moments);
    CholeskyInvert(MatrixHeader{kBasis, kBasis, moments}, MatrixHeader{kBasis, kBasis, inverse});
    k.ig11 = inverse[1 * kBasis + 1];
    k.ig03 = inverse[0 * kBasis + 3];
    k.ig33 = inverse[3 * kBasis + 3];
    k.ig55 = inverse[5 * kBasis + 5];
    return k;
}

const ExpansionConstants& LevelExpansionConstants() {
    static const ExpansionConstants constants = BuildExpansionConstants();
    return constants;
}

void PolynomialExpansion(const ImageF32& src, ImageF32& expansion) {
    const ExpansionConstants& constants = LevelExpansionConstants();

    const int32_t width = src.width;
    const int32_t height = src.height;
    if (width > kExpansionMaxWidth) {
        expansion.width = 0;
        expansion.height = 0;
        return;
    }
    expansion.width = width;
    expansion.height = height;
    if (height < 1 || width < 1) {
        return;
    }

    const ExpansionRowKernel expansionRow = ExpansionRowFor(ActiveKernels().flow, src);
    const float* rows[2 * kExpansionRadius + 1];
    for (int32_t y = 0; y < height; ++y) {
        ExpansionSourceRows(src, y, rows);
        expansionRow(rows, width, 0, width, constants,
                     expansion.data + static_cast<ptrdiff_t>(y) * expansion.step);
    }
}

}  // namespace upflow
