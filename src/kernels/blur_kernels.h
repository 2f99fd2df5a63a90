// The blur's row kernels: the row pass and the column pass of a separable
// Gaussian, their reference and the per-pixel steps the twins share with it.
#pragma once

#include <cstdint>

#include "kernels/kernel_set.h"
#include "kernels/range_facts.h"

namespace upflow {

// The blur's largest radius (kernel size 31).
inline constexpr int32_t kBlurMaxRadius = 15;

// Taps are bounded when each is zero or of a magnitude in [2^-40, 2^41). A
// row pass of bytes by bounded taps, and a column pass of its sums by bounded
// taps, then make only zeros and normal numbers, never -0 from a row pass
// (docs/kernel-exactness.md#blur): a set whose float unit flushes subnormals
// (NEON) may then leave its checks out.
bool BlurTapsBounded(const float* taps, int32_t count);

// Row pass of one row: out[x] = sum over j = 0 .. 2 radius of
// taps[j] * src[col(x - radius + j)], from 0, in order of j, single precision.
// col mirrors on the left (-1 reads 1) and repeats the last sample on the
// right; a mirrored position past a short line is held at the last sample.
// width 1 .. kFlowKernelMaxWidth, radius 0 .. kBlurMaxRadius. taps holds
// only when BlurTapsBounded(taps, 2 radius + 1).
using BlurRowKernel = void (*)(const uint8_t* src, int32_t width, const float* taps,
                               int32_t radius, RangeFact tapsFact, float* out);

// Column pass of one row: out[x] = sum over j < tapCount of taps[j] * rows[j][x],
// from 0, in order of j, tapCount 1 .. 2 kBlurMaxRadius + 1, width 1 ..
// kFlowKernelMaxWidth. The caller resolves the border rows. rowPass holds
// only when BlurTapsBounded(taps, tapCount) and every value of the rows is an
// output of a row pass (BlurRowKernel, whose twins all give the same bits) of
// 8-bit samples by bounded taps.
using BlurColumnKernel = void (*)(const float* const* rows, const float* taps, int32_t tapCount,
                                  int32_t width, RangeFact rowPass, float* out);

// The references (blur_reference.cpp).
void BlurRowReference(const uint8_t* src, int32_t width, const float* taps, int32_t radius,
                      RangeFact tapsFact, float* out);
void BlurColumnReference(const float* const* rows, const float* taps, int32_t tapCount,
                         int32_t width, RangeFact rowPass, float* out);

// The blur's per-pixel steps that its SIMD twins share with the references.
// Static, not merely inline: each instruction-set file keeps its own copy,
// compiled for its own instructions, which the linker never hands to another.

// Position p along a line of n samples: the left/top side mirrors about the
// first sample, the right/bottom side repeats the last one. A mirrored position
// that would leave a line shorter than the kernel is held at the last sample.
static inline int32_t BlurBorderIndex(int32_t p, int32_t n) {
    const int32_t q = p < 0 ? -p : p;
    return q < n ? q : n - 1;
}

// One output of a pass: from 0, taps[j] * at(j) added in order of j.
template <class At>
static inline float BlurSum(const float* taps, int32_t tapCount, At at) {
    float sum = 0.0f;
    for (int32_t j = 0; j < tapCount; ++j) {
        const float product = taps[j] * at(j);
        sum = sum + product;
    }
    return sum;
}

}  // namespace upflow
