// SSE2 twin of the flow rows (flow_rows_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions, and the double-precision steps
// stay in double lanes.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/flow_rows_template.h"
#include "kernels/twin_fills.h"
#include "kernels/x86/store_x86.h"
#include "kernels/x86/vector_sse2.h"

namespace upflow {
namespace {

// The flow rows' instructions: four rows per vector, no guard.
struct FlowRowsOps : flow_twins::Unguarded, Sse2Vector {
    static constexpr int32_t kReferenceBelow = 1;
    static void StoreTransposed(float* t, Vector v[4]) {
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (int32_t j = 0; j < 4; ++j) {
            _mm_store_ps(t + 4 * j, v[j]);
        }
    }
    // In double lanes, two at a time.
    static Vector Reciprocal(Vector det) {
        const __m128d one = _mm_set1_pd(1.0);
        const __m128d epsilon = _mm_set1_pd(0.001);
        const __m128 low = _mm_cvtpd_ps(_mm_div_pd(one, _mm_add_pd(_mm_cvtps_pd(det), epsilon)));
        const __m128 high =
            _mm_cvtpd_ps(_mm_div_pd(one, _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(det, det)), epsilon)));
        return _mm_movelh_ps(low, high);
    }
    static void StorePairs(Vector dx, Vector dy, float* const* flowRows, int32_t rows, int32_t x) {
        const __m128 pairs[2] = {_mm_unpacklo_ps(dx, dy), _mm_unpackhi_ps(dx, dy)};  // rows 0, 1 | 2, 3
        flow_twins::StoreFlowPairs(pairs, flowRows, rows, x);
    }
};

static_assert(flow_twins::kTakesNoHooks<FlowRowsOps>);

}  // namespace

void FillFlowRowsKernelsSse2(FlowKernels& kernels) { kernels.flowRows = flow_twins::FlowRows<FlowRowsOps>; }

}  // namespace upflow
