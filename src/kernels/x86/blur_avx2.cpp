// AVX2 twins of the blur rows (blur_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions: no fused multiply-add, and the
// double-precision steps stay in double lanes. Built with -mavx2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/blur_template.h"
#include "kernels/twin_fills.h"

namespace upflow {
namespace {

// The blur's loops are blur_twins' (blur_template.h), an octet one
// 256-bit vector. The float unit takes subnormals, so the caller's bound on
// the taps is not needed; the fact that a column pass reads a row pass's sums
// (never -0) still lets it start each sum from its first product.
struct BlurOps {
    static constexpr bool kNeedsBound = false;
    using Octet = __m256;
    using Tap = __m256;
    static Tap TapOf(const float* p) { return _mm256_broadcast_ss(p); }
    static Octet LoadOctet(const float* p) { return _mm256_loadu_ps(p); }
    static void StoreOctet(float* p, Octet v) { _mm256_storeu_ps(p, v); }
    static Octet ZeroOctet() { return _mm256_setzero_ps(); }
    static Octet Times(Octet v, Tap t) { return _mm256_mul_ps(t, v); }
    static Octet PlusTimes(Octet acc, Octet v, Tap t) { return _mm256_add_ps(acc, _mm256_mul_ps(t, v)); }
    static void WidenEight(const uint8_t* src, float* dst) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        _mm256_storeu_ps(dst, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    }
    // Eight at a time, the last eight again ending at the row's end.
    static void WidenRow(const uint8_t* src, int32_t width, float* centre) {
        const int32_t last = width - 8;
        for (int32_t i = 0; i < last; i += 8) WidenEight(src + i, centre + i);
        WidenEight(src + last, centre + last);
    }
    static void ThreeTaps(const float* in0, const float* in1, const float* in2, const float* taps, int32_t width,
                          float* out) {
        blur_twins::ThreeTapOctets<BlurOps>(in0, in1, in2, taps, width, out);
    }
    // Any inputs, -0 among them: every sum from 0, as in the reference.
    static void UnknownColumn(const float* const* rows, const float* taps, int32_t count, int32_t width,
                              float* out) {
        if (width < 8) {
            BlurColumnReference(rows, taps, count, width, RangeFact::kUnknown, out);
            return;
        }
        blur_twins::AnyTaps<BlurOps, true>(blur_twins::RowInputs{rows}, taps, count, width, out);
    }
};

}  // namespace

void FillBlurKernelsAvx2(FlowKernels& kernels) {
    kernels.blurRow = blur_twins::BlurRow<BlurOps>;
    kernels.blurColumn = blur_twins::BlurColumn<BlurOps>;
}

}  // namespace upflow
