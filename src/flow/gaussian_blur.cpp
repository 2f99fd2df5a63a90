#include "flow/gaussian_blur.h"

#include <cmath>
#include <cstddef>

#include "kernels/kernel_dispatch.h"

namespace upflow {
namespace {

// Binomial rows used for the small sizes when no sigma is given; entries past
// the size are zero.
constexpr float kSmallKernels[4][7] = {
    {1.0f},
    {0.25f, 0.5f, 0.25f},
    {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f},
    {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f},
};

}  // namespace

void GaussianKernel(int32_t n, float sigma, float* out) {
    if (n <= 0) {
        return;
    }
    const float* fixed = nullptr;
    if ((n & 1) == 1 && n <= 7 && sigma <= 0.0f) {
        fixed = kSmallKernels[n / 2];
    }
    if (sigma <= 0.0f) {
        sigma = static_cast<float>(((n - 1) * 0.5 - 1.0) * 0.3 + 0.8);
    }
    const float sigmaSquared = sigma * sigma;
    const float scale = -0.5f / sigmaSquared;
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        float value;
        if (fixed != nullptr) {
            value = fixed[i];
        } else {
            const float x = static_cast<float>(i - (n - 1) * 0.5);
            const float scaledX = scale * x;
            const float exponent = scaledX * x;
            value = static_cast<float>(std::exp(static_cast<double>(exponent)));
        }
        out[i] = value;
        sum += value;
    }
    const float inverseSum = 1.0f / sum;
    for (int32_t i = 0; i < n; ++i) {
        out[i] = out[i] * inverseSum;
    }
}

void GaussianBlur(const ImageU8& src, ImageF32& dst, int32_t kx, int32_t ky, float sigmaX,
                  float sigmaY, float* rowPass) {
    const int32_t width = src.width;
    const int32_t height = src.height;
    dst.width = width;
    dst.height = height;
    dst.step = src.step;
    if (width <= 0 || height <= 0) {
        return;
    }
    if (rowPass == nullptr || width > kFrameWidth || height > kFrameHeight || kx < 1 ||
        kx > kMaxKernelSize || ky < 1 || ky > kMaxKernelSize) {
        dst.width = 0;
        return;
    }

    // Zeroed so that an even size reads 0 for its one tap past the kernel.
    float kernelX[kKernelCapacity] = {};
    float kernelY[kKernelCapacity] = {};
    GaussianKernel(kx, sigmaX, kernelX);
    GaussianKernel(ky, sigmaY, kernelY);
    const int32_t rx = kx / 2;
    const int32_t ry = ky / 2;
    const FlowKernels& kernels = ActiveKernels().flow;
    // Checked once here rather than by the kernels on every row: the column
    // pass reads only this call's row pass.
    const RangeFact rowTaps = Checked(BlurTapsBounded(kernelX, 2 * rx + 1));
    const RangeFact columnInputs = Both(rowTaps, Checked(BlurTapsBounded(kernelY, 2 * ry + 1)));

    // Row pass into the scratch plane, rows packed at the source width.
    for (int32_t y = 0; y < height; ++y) {
        kernels.blurRow(src.data + static_cast<ptrdiff_t>(y) * src.step, width, kernelX, rx,
                        rowTaps, rowPass + static_cast<ptrdiff_t>(y) * width);
    }

    // Column pass, in the same order per pixel: from 0, taps top to bottom.
    const float* rows[kKernelCapacity];
    for (int32_t y = 0; y < height; ++y) {
        if (y >= ry && y + ry < height) {
            // Away from the edges no row is mirrored: the rows follow on.
            const float* row = rowPass + static_cast<ptrdiff_t>(y - ry) * width;
            for (int32_t j = 0; j <= 2 * ry; ++j, row += width) rows[j] = row;
        } else {
            for (int32_t j = 0; j <= 2 * ry; ++j) {
                rows[j] = rowPass + static_cast<ptrdiff_t>(BlurBorderIndex(y - ry + j, height)) * width;
            }
        }
        kernels.blurColumn(rows, kernelY, 2 * ry + 1, width, columnInputs,
                           dst.data + static_cast<ptrdiff_t>(y) * dst.step);
    }
}

}  // namespace upflow
