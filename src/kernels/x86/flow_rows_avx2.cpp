// AVX2 twin of the flow rows (flow_rows_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions: no fused multiply-add, and the
// double-precision steps stay in double lanes. Built with -mavx2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/flow_rows_template.h"
#include "kernels/twin_fills.h"
#include "kernels/x86/store_x86.h"
#include "kernels/x86/vector_avx2.h"

namespace upflow {
namespace {

// The flow rows' instructions: eight rows per vector, no guard. The lanes
// cost the same for any number of rows: for one or two rows the reference,
// one row at a time, is faster.
struct FlowRowsOps : flow_twins::Unguarded, Avx2Vector {
    static constexpr int32_t kReferenceBelow = 3;
    // The transpose's first two stages give, per vector, rows 0..3 (or 4..7)
    // of float j in the low half and of float j + 4 in the high half; the
    // halves are stored where they belong instead of being swapped across the
    // lanes.
    static void StoreTransposed(float* t, const Vector v[8]) {
        __m256 u[8];
        TransposeWithinHalves(v, u);
        const __m256* rows03 = u;
        const __m256* rows47 = u + 4;
        for (int32_t j = 0; j < 4; ++j) {
            float* low = t + 8 * j;
            float* high = t + 8 * (j + 4);
            _mm_store_ps(low, _mm256_castps256_ps128(rows03[j]));
            _mm_store_ps(low + 4, _mm256_castps256_ps128(rows47[j]));
            _mm_store_ps(high, _mm256_extractf128_ps(rows03[j], 1));
            _mm_store_ps(high + 4, _mm256_extractf128_ps(rows47[j], 1));
        }
    }
    // In double lanes, four at a time.
    static Vector Reciprocal(Vector det) {
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d epsilon = _mm256_set1_pd(0.001);
        const __m256d detLow = _mm256_cvtps_pd(_mm256_castps256_ps128(det));
        const __m256d detHigh = _mm256_cvtps_pd(_mm256_extractf128_ps(det, 1));
        const __m128 invLow = _mm256_cvtpd_ps(_mm256_div_pd(one, _mm256_add_pd(detLow, epsilon)));
        const __m128 invHigh = _mm256_cvtpd_ps(_mm256_div_pd(one, _mm256_add_pd(detHigh, epsilon)));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(invLow), invHigh, 1);
    }
    static void StorePairs(Vector dx, Vector dy, float* const* flowRows, int32_t rows, int32_t x) {
        // Pairs (dx, dy): rows 0, 1 | 4, 5 in lo, rows 2, 3 | 6, 7 in hi.
        const __m256 lo = _mm256_unpacklo_ps(dx, dy);
        const __m256 hi = _mm256_unpackhi_ps(dx, dy);
        const __m128 pairs[4] = {_mm256_castps256_ps128(lo), _mm256_castps256_ps128(hi),
                                 _mm256_extractf128_ps(lo, 1), _mm256_extractf128_ps(hi, 1)};
        if (rows == 8) {
            for (int32_t q = 0; q < 4; ++q) {
                _mm_storel_pi(reinterpret_cast<__m64*>(flowRows[2 * q] + 2 * x), pairs[q]);
                _mm_storeh_pi(reinterpret_cast<__m64*>(flowRows[2 * q + 1] + 2 * x), pairs[q]);
            }
            return;
        }
        flow_twins::StoreFlowPairs(pairs, flowRows, rows, x);
    }
};

static_assert(flow_twins::kTakesNoHooks<FlowRowsOps>);

}  // namespace

void FillFlowRowsKernelsAvx2(FlowKernels& kernels) { kernels.flowRows = flow_twins::FlowRows<FlowRowsOps>; }

}  // namespace upflow
