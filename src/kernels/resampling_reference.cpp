// The resampling rows' references.
#include <cstdint>

#include "kernels/resampling_kernels.h"

namespace upflow {
namespace {

// a * right + (1 - a) * left, where the right column (x1) and the left column
// (x0) are each blended between row y0 (weight 1 - b) and row y1 (weight b).
// pRC is the sample of row yR, column xC.
inline float Bilinear(float a, float b, float p00, float p01, float p10, float p11) {
    const float oneMinusA = 1.0f - a;
    const float oneMinusB = 1.0f - b;
    const float right1 = b * p11;
    const float right0 = oneMinusB * p01;
    const float right = right1 + right0;
    const float left1 = b * p10;
    const float left0 = oneMinusB * p00;
    const float left = left1 + left0;
    const float weightedRight = a * right;
    const float weightedLeft = oneMinusA * left;
    return weightedRight + weightedLeft;
}

}  // namespace

uint32_t GreyLevelOf(float value) {
    if (!(value > 0.0f) || value >= 4294967296.0f) {
        return 0;
    }
    return static_cast<uint32_t>(value) & 0xFFu;
}

void ResizeRowReference(const float* row0, const float* row1, float b, const ResampleColumns& columns,
                        int32_t count, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        const int32_t lower = columns.lower[i];
        const int32_t upper = columns.upper[i];
        const float value =
            Bilinear(columns.weight[i], b, row0[lower], row0[upper], row1[lower], row1[upper]);
        out[i] = static_cast<float>(GreyLevelOf(value));
    }
}

void ResizeFlowRowReference(const float* row0, const float* row1, float b,
                            const ResampleColumns& columns, int32_t count, float factor, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        const int32_t c0 = 2 * columns.lower[i];
        const int32_t c1 = 2 * columns.upper[i];
        const float a = columns.weight[i];
        const float dx = Bilinear(a, b, row0[c0], row0[c1], row1[c0], row1[c1]);
        const float dy = Bilinear(a, b, row0[c0 + 1], row0[c1 + 1], row1[c0 + 1], row1[c1 + 1]);
        out[2 * i] = dx * factor;
        out[2 * i + 1] = dy * factor;
    }
}

}  // namespace upflow
