// AVX2 twin of the expansion row (expansion_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions: no fused multiply-add, and the
// double-precision steps stay in double lanes. Built with -mavx2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/expansion_template.h"
#include "kernels/twin_fills.h"
#include "kernels/x86/store_x86.h"
#include "kernels/x86/vector_avx2.h"

namespace upflow {
namespace {

struct ExpansionOps : Avx2Vector, flow_twins::BroadcastWeights<ExpansionOps> {
    // The expansion: the parts of one group, part j's eight columns at 8 j;
    // the accumulators four columns at a time in double lanes.
    static constexpr int32_t kPartColumns = 8;
    static constexpr int32_t kPixelLanes = 4;
    struct Doubles {
        using Value = __m256d;
        static Value Widen(const float* p) { return _mm256_cvtps_pd(_mm_load_ps(p)); }
        static Value Set1(double v) { return _mm256_set1_pd(v); }
        static Value Add(Value a, Value b) {
            // Pinned in order; see StorePixels.
            Value sum = _mm256_add_pd(a, b);
            __asm__ volatile("" : "+x"(sum));
            return sum;
        }
        static Value Mul(Value a, Value b) { return _mm256_mul_pd(a, b); }
    };
    static void StorePixels(const float* parts, const flow_twins::ExpansionDoubles& kd, float* out) {
        __m256d e[kExpansionFields];
        // Each part widened where the order of operations first takes it.
        // The empty volatile asms here and in Add keep the widenings and the
        // sums in the order the accumulators take them: otherwise the
        // compiler hoists all 28 widenings ahead of the sums and spills
        // most of them to the stack (about a tenth of the row's time). They
        // emit nothing and change no arithmetic.
        flow_twins::ExpansionCoefficientsOf<Doubles>(
            [parts](int32_t j) {
                __m256d v = Doubles::Widen(parts + j * kPartColumns);
                __asm__ volatile("" : "+x"(v));
                return v;
            },
            kd, e);
        flow_twins::StoreFivePerPixel(out, _mm256_cvtpd_ps(e[0]), _mm256_cvtpd_ps(e[1]), _mm256_cvtpd_ps(e[2]),
                                      _mm256_cvtpd_ps(e[3]), _mm256_cvtpd_ps(e[4]));
    }
};

// The hooks this set takes.
static_assert(flow_twins::StoresPixelLanes<ExpansionOps> && !flow_twins::LaysPartsByColumn<ExpansionOps> &&
              !flow_twins::KeepsPartsInRegisters<ExpansionOps>);

}  // namespace

void FillExpansionKernelsAvx2(FlowKernels& kernels) { kernels.expansionRow = flow_twins::ExpansionRow<ExpansionOps>; }

}  // namespace upflow
