// AVX2 twins of the resampling rows (resampling_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions: no fused multiply-add, and the
// double-precision steps stay in double lanes. Built with -mavx2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/resampling_template.h"
#include "kernels/twin_fills.h"

namespace upflow {
namespace {

// Resampling rows (flow_twins::ResizeRow and ResizeFlowRow): eight grey
// pixels per vector, or four flow pixels with both components side by side
// and the weights doubled to match. The corners are read one by one (the
// columns are arbitrary), so the lanes take every pixel. The grey level is
// the reference's: the cut toward zero of a value in (0, 2^31), its low eight
// bits; 0 for anything else (from 2^31 to 2^32 a float is a multiple of 256,
// whose low eight bits are 0).
struct ResampleOps {
    using Vector = __m256;
    static constexpr int32_t kLanes = 8;
    static Vector Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
    static Vector Set1(float f) { return _mm256_set1_ps(f); }
    static Vector Sub(Vector a, Vector b) { return _mm256_sub_ps(a, b); }
    static Vector Mul(Vector a, Vector b) { return _mm256_mul_ps(a, b); }
    static Vector MulAdd(Vector acc, Vector x, Vector y) { return _mm256_add_ps(acc, _mm256_mul_ps(x, y)); }
    static int32_t GreyRowLanes(const float*, const float*, float, const ResampleColumns&, int32_t count) {
        return count;
    }
    static int32_t FlowRowLanes(const float*, const float*, float, const ResampleColumns&, int32_t count, float) {
        return count;
    }
    static void GatherGrey(const float* row0, const float* row1, const int32_t* lo, const int32_t* up, Vector p[4]) {
        p[0] = _mm256_setr_ps(row0[lo[0]], row0[lo[1]], row0[lo[2]], row0[lo[3]], row0[lo[4]], row0[lo[5]],
                              row0[lo[6]], row0[lo[7]]);
        p[1] = _mm256_setr_ps(row0[up[0]], row0[up[1]], row0[up[2]], row0[up[3]], row0[up[4]], row0[up[5]],
                              row0[up[6]], row0[up[7]]);
        p[2] = _mm256_setr_ps(row1[lo[0]], row1[lo[1]], row1[lo[2]], row1[lo[3]], row1[lo[4]], row1[lo[5]],
                              row1[lo[6]], row1[lo[7]]);
        p[3] = _mm256_setr_ps(row1[up[0]], row1[up[1]], row1[up[2]], row1[up[3]], row1[up[4]], row1[up[5]],
                              row1[up[6]], row1[up[7]]);
    }
    static Vector GreyLevel(Vector value) {
        const __m256 inRange = _mm256_and_ps(_mm256_cmp_ps(value, _mm256_setzero_ps(), _CMP_GT_OQ),
                                             _mm256_cmp_ps(value, _mm256_set1_ps(2147483648.0f), _CMP_LT_OQ));
        const __m256i level = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_and_ps(value, inRange)),
                                               _mm256_set1_epi32(0xFF));
        return _mm256_cvtepi32_ps(level);
    }

    static constexpr int32_t kFlowPixels = 4;
    static constexpr int32_t kFlowVectors = 1;
    static void FlowWeights(const float* weight, Vector a[1]) {
        const __m128 w = _mm_loadu_ps(weight);
        a[0] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_unpacklo_ps(w, w)), _mm_unpackhi_ps(w, w), 1);
    }
    // A corner's (dx, dy) of four pixels, two to a 128-bit half.
    static Vector Pairs(const float* row, const int32_t* column) {
        const __m128 zero = _mm_setzero_ps();
        const __m128 first = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(row + 2 * column[0])),
                                          reinterpret_cast<const __m64*>(row + 2 * column[1]));
        const __m128 second = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(row + 2 * column[2])),
                                           reinterpret_cast<const __m64*>(row + 2 * column[3]));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(first), second, 1);
    }
    static void GatherFlow(const float* row0, const float* row1, const int32_t* lo, const int32_t* up,
                           Vector p[4][1]) {
        p[0][0] = Pairs(row0, lo);
        p[1][0] = Pairs(row0, up);
        p[2][0] = Pairs(row1, lo);
        p[3][0] = Pairs(row1, up);
    }
    static void StoreFlow(float* out, const Vector v[1]) { _mm256_storeu_ps(out, v[0]); }
};

}  // namespace

void FillResamplingKernelsAvx2(FlowKernels& kernels) {
    kernels.resizeRow = flow_twins::ResizeRow<ResampleOps>;
    kernels.resizeFlowRow = flow_twins::ResizeFlowRow<ResampleOps>;
}

}  // namespace upflow
