// SSE2 twin of the expansion row (expansion_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions, and the double-precision steps
// stay in double lanes.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/expansion_template.h"
#include "kernels/twin_fills.h"
#include "kernels/x86/store_x86.h"
#include "kernels/x86/vector_sse2.h"

namespace upflow {
namespace {

struct ExpansionOps : Sse2Vector, flow_twins::BroadcastWeights<ExpansionOps> {
    // The expansion: the parts of a group stay in registers, and the
    // accumulators of its four columns run in two double vectors.
    static constexpr int32_t kPartColumns = 4;
    struct Doubles {
        struct Value {
            __m128d low;
            __m128d high;
        };
        static Value Of(__m128 v) { return {_mm_cvtps_pd(v), _mm_cvtps_pd(_mm_movehl_ps(v, v))}; }
        static Value Set1(double v) { return {_mm_set1_pd(v), _mm_set1_pd(v)}; }
        static Value Add(Value a, Value b) { return {_mm_add_pd(a.low, b.low), _mm_add_pd(a.high, b.high)}; }
        static Value Mul(Value a, Value b) { return {_mm_mul_pd(a.low, b.low), _mm_mul_pd(a.high, b.high)}; }
    };
    static void StorePixelsOf(const Vector* p, const flow_twins::ExpansionDoubles& kd, float* out) {
        Doubles::Value e[kExpansionFields];
        flow_twins::ExpansionCoefficientsOf<Doubles>([p](int32_t j) { return Doubles::Of(p[j]); }, kd, e);
        __m128 f[kExpansionFields];
        for (int32_t c = 0; c < kExpansionFields; ++c) {
            f[c] = _mm_movelh_ps(_mm_cvtpd_ps(e[c].low), _mm_cvtpd_ps(e[c].high));
        }
        flow_twins::StoreFivePerPixel(out, f[0], f[1], f[2], f[3], f[4]);
    }
};

// The hooks this set takes.
static_assert(flow_twins::KeepsPartsInRegisters<ExpansionOps> && !flow_twins::LaysPartsByColumn<ExpansionOps> &&
              !flow_twins::StoresPixelLanes<ExpansionOps>);

}  // namespace

void FillExpansionKernelsSse2(FlowKernels& kernels) { kernels.expansionRow = flow_twins::ExpansionRow<ExpansionOps>; }

}  // namespace upflow
