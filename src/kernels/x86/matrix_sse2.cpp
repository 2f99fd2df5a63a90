// SSE2 twin of the matrix row (matrix_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions, and the double-precision steps
// stay in double lanes.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/matrix_template.h"
#include "kernels/twin_fills.h"
#include "kernels/x86/store_x86.h"
#include "kernels/x86/vector_sse2.h"

namespace upflow {
namespace {

// The five fields of four pixels, pixel q's five floats at at[q]: one vector
// per field, lane q for pixel q.
inline void LoadFiveFields(const float* const at[4], __m128 f[5]) {
    f[0] = _mm_loadu_ps(at[0]);
    f[1] = _mm_loadu_ps(at[1]);
    f[2] = _mm_loadu_ps(at[2]);
    f[3] = _mm_loadu_ps(at[3]);
    _MM_TRANSPOSE4_PS(f[0], f[1], f[2], f[3]);
    f[4] = _mm_setr_ps(at[0][4], at[1][4], at[2][4], at[3][4]);
}

struct MatrixOps : Sse2Vector {
    // The matrix row: the corners of each lane are read field-wise, four
    // fields in one load and a transpose. SSE2 has no 32-bit multiply, so the
    // corner offsets are worked out per lane.
    using LaneMask = __m128;
    using IntVector = __m128i;
    static constexpr int32_t kMatrixChunk = 128;
    static constexpr bool kSkipsUniformGroups = false;
    static LaneMask InHalfOpen(Vector v, Vector last) {
        return _mm_and_ps(_mm_cmpge_ps(v, _mm_setzero_ps()), _mm_cmplt_ps(v, last));
    }
    static LaneMask And(LaneMask a, LaneMask b) { return _mm_and_ps(a, b); }
    static Vector Keep(Vector v, LaneMask m) { return _mm_and_ps(v, m); }
    static Vector Select(LaneMask m, Vector in, Vector out) {
        return _mm_or_ps(_mm_and_ps(m, in), _mm_andnot_ps(m, out));
    }
    static LaneMask Equal(Vector a, Vector b) { return _mm_cmpeq_ps(a, b); }
    static bool EveryLane(LaneMask m) { return _mm_movemask_ps(m) == 0xF; }
    static IntVector Truncate(Vector v) { return _mm_cvttps_epi32(v); }
    static Vector ToFloat(IntVector i) { return _mm_cvtepi32_ps(i); }
    static Vector Columns(int32_t x) {
        return _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3)));
    }
    static void LoadFlow(const float* p, Vector& dx, Vector& dy) {
        const __m128 f01 = _mm_loadu_ps(p);
        const __m128 f23 = _mm_loadu_ps(p + 4);
        dx = _mm_shuffle_ps(f01, f23, _MM_SHUFFLE(2, 0, 2, 0));
        dy = _mm_shuffle_ps(f01, f23, _MM_SHUFFLE(3, 1, 3, 1));
    }
    struct Corners {
        alignas(16) int32_t ix[4];
        alignas(16) int32_t iy[4];
        Vector weight[4];
    };
    static void MakeCorners(Corners& c, IntVector ix, IntVector iy, int32_t, Vector w00, Vector w01, Vector w10,
                            Vector w11) {
        _mm_store_si128(reinterpret_cast<__m128i*>(c.ix), ix);
        _mm_store_si128(reinterpret_cast<__m128i*>(c.iy), iy);
        c.weight[0] = w00;
        c.weight[1] = w01;
        c.weight[2] = w10;
        c.weight[3] = w11;
    }
    static void Sample(const Corners& c, const float* r1, int32_t step, int32_t, Vector s[kExpansionFields]) {
        const float* c00[4];
        for (int32_t q = 0; q < 4; ++q) {
            c00[q] = r1 + static_cast<ptrdiff_t>(c.iy[q]) * step + static_cast<ptrdiff_t>(kExpansionFields) * c.ix[q];
        }
        const ptrdiff_t cornerOffset[4] = {0, kExpansionFields, step, step + kExpansionFields};
        for (int32_t k = 0; k < 4; ++k) {
            const float* at[4] = {c00[0] + cornerOffset[k], c00[1] + cornerOffset[k], c00[2] + cornerOffset[k],
                                  c00[3] + cornerOffset[k]};
            __m128 p[kExpansionFields];
            LoadFiveFields(at, p);
            for (int32_t f = 0; f < kExpansionFields; ++f) {
                s[f] = k == 0 ? _mm_mul_ps(c.weight[k], p[f]) : _mm_add_ps(s[f], _mm_mul_ps(c.weight[k], p[f]));
            }
        }
    }
    static void LoadFive(const float* p, Vector f[kExpansionFields]) {
        const float* pixel[4] = {p, p + kExpansionFields, p + 2 * kExpansionFields, p + 3 * kExpansionFields};
        LoadFiveFields(pixel, f);
    }
    static void StoreFive(float* p, const Vector f[kMatrixFields]) {
        flow_twins::StoreFivePerPixel(p, f[0], f[1], f[2], f[3], f[4]);
    }
};

}  // namespace

void FillMatrixKernelsSse2(FlowKernels& kernels) { kernels.matrixRow = flow_twins::MatrixRow<MatrixOps>; }

}  // namespace upflow
