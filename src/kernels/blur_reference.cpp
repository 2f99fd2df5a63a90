// The blur's references and the tap fact its twins take.
#include <cmath>
#include <cstdint>

#include "kernels/blur_kernels.h"

namespace upflow {

bool BlurTapsBounded(const float* taps, int32_t count) {
    for (int32_t j = 0; j < count; ++j) {
        const float magnitude = std::fabs(taps[j]);
        if (magnitude != 0.0f && !(magnitude >= 0x1p-40f && magnitude < 0x1p41f)) {
            return false;
        }
    }
    return true;
}

// The references need no fact about their inputs: the flags are for the twins.
void BlurRowReference(const uint8_t* src, int32_t width, const float* taps, int32_t radius,
                      RangeFact /*tapsFact*/, float* out) {
    // The row is first widened to floats with its borders laid out, so that
    // the taps become plain loops over contiguous floats. Every output still
    // starts from 0 and adds its taps in kernel order; only the loops are
    // interchanged (taps outside, pixels inside).
    alignas(64) float line[kFlowKernelMaxWidth + 2 * kBlurMaxRadius];
    for (int32_t i = 0; i < width + 2 * radius; ++i) {
        line[i] = static_cast<float>(src[BlurBorderIndex(i - radius, width)]);
    }
    for (int32_t x = 0; x < width; ++x) {
        out[x] = 0.0f;
    }
    for (int32_t j = 0; j <= 2 * radius; ++j) {
        const float k = taps[j];
        const float* in = line + j;
        for (int32_t x = 0; x < width; ++x) {
            const float product = k * in[x];
            out[x] = out[x] + product;
        }
    }
}

void BlurColumnReference(const float* const* rows, const float* taps, int32_t tapCount,
                         int32_t width, RangeFact /*rowPass*/, float* out) {
    for (int32_t x = 0; x < width; ++x) {
        out[x] = 0.0f;
    }
    for (int32_t j = 0; j < tapCount; ++j) {
        const float k = taps[j];
        const float* t = rows[j];
        for (int32_t x = 0; x < width; ++x) {
            const float product = k * t[x];
            out[x] = out[x] + product;
        }
    }
}

}  // namespace upflow
