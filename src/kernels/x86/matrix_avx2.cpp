// AVX2 twin of the matrix row (matrix_template.h).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions: no fused multiply-add, and the
// double-precision steps stay in double lanes. Built with -mavx2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/matrix_template.h"
#include "kernels/twin_fills.h"
#include "kernels/x86/vector_avx2.h"

namespace upflow {
namespace {

// Eight pixels of five floats each, 40 contiguous floats, and the five
// vectors of one field each (lane l = pixel l). Float 5 l + c sits at position
// (5 l + c) mod 8 of register (5 l + c) / 8; as 5 and 8 have no common
// factor, the eight floats of one field fill the eight positions once, so four
// blends gather them and one permutation puts them in pixel order.
constexpr int BlendMask(int c, int k) {
    int mask = 0;
    for (int l = 0; l < 8; ++l) {
        const int i = 5 * l + c;
        if (i / 8 == k) {
            mask |= 1 << (i % 8);
        }
    }
    return mask;
}

template <int c>
inline __m256 GatherField(const __m256 v[5]) {
    __m256 b = v[0];
    b = _mm256_blend_ps(b, v[1], BlendMask(c, 1));
    b = _mm256_blend_ps(b, v[2], BlendMask(c, 2));
    b = _mm256_blend_ps(b, v[3], BlendMask(c, 3));
    b = _mm256_blend_ps(b, v[4], BlendMask(c, 4));
    const __m256i order = _mm256_setr_epi32((0 + c) % 8, (5 + c) % 8, (10 + c) % 8, (15 + c) % 8,
                                            (20 + c) % 8, (25 + c) % 8, (30 + c) % 8, (35 + c) % 8);
    return _mm256_permutevar8x32_ps(b, order);
}

inline void Deinterleave5(const float* p, __m256 f[5]) {
    const __m256 v[5] = {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _mm256_loadu_ps(p + 16),
                         _mm256_loadu_ps(p + 24), _mm256_loadu_ps(p + 32)};
    f[0] = GatherField<0>(v);
    f[1] = GatherField<1>(v);
    f[2] = GatherField<2>(v);
    f[3] = GatherField<3>(v);
    f[4] = GatherField<4>(v);
}

// The inverse: field c's pixel l goes to position (5 l + c) mod 8, then each
// output register takes its positions from the fields they belong to.
constexpr int LaneAtPosition(int c, int j) {
    for (int l = 0; l < 8; ++l) {
        if ((5 * l + c) % 8 == j) {
            return l;
        }
    }
    return 0;
}

template <int c>
inline __m256 SpreadField(__m256 f) {
    const __m256i order = _mm256_setr_epi32(LaneAtPosition(c, 0), LaneAtPosition(c, 1), LaneAtPosition(c, 2),
                                            LaneAtPosition(c, 3), LaneAtPosition(c, 4), LaneAtPosition(c, 5),
                                            LaneAtPosition(c, 6), LaneAtPosition(c, 7));
    return _mm256_permutevar8x32_ps(f, order);
}

constexpr int OutputMask(int k, int c) {
    int mask = 0;
    for (int j = 0; j < 8; ++j) {
        if ((8 * k + j) % 5 == c) {
            mask |= 1 << j;
        }
    }
    return mask;
}

template <int k>
inline __m256 OutputRegister(const __m256 p[5]) {
    __m256 o = p[0];
    o = _mm256_blend_ps(o, p[1], OutputMask(k, 1));
    o = _mm256_blend_ps(o, p[2], OutputMask(k, 2));
    o = _mm256_blend_ps(o, p[3], OutputMask(k, 3));
    o = _mm256_blend_ps(o, p[4], OutputMask(k, 4));
    return o;
}

inline void Interleave5(const __m256 f[5], float* out) {
    const __m256 p[5] = {SpreadField<0>(f[0]), SpreadField<1>(f[1]), SpreadField<2>(f[2]),
                         SpreadField<3>(f[3]), SpreadField<4>(f[4])};
    _mm256_storeu_ps(out, OutputRegister<0>(p));
    _mm256_storeu_ps(out + 8, OutputRegister<1>(p));
    _mm256_storeu_ps(out + 16, OutputRegister<2>(p));
    _mm256_storeu_ps(out + 24, OutputRegister<3>(p));
    _mm256_storeu_ps(out + 32, OutputRegister<4>(p));
}

struct MatrixOps : Avx2Vector {
    // The matrix row: the corners are read per lane, the five fields of a
    // corner in one load of eight floats, and the sums transposed into one
    // vector per field. Groups wholly inside, or wholly without border scale,
    // skip the blends or the products that change nothing there.
    using LaneMask = __m256;
    using IntVector = __m256i;
    static constexpr int32_t kMatrixChunk = 128;
    static constexpr bool kSkipsUniformGroups = true;
    static LaneMask InHalfOpen(Vector v, Vector last) {
        return _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ), _mm256_cmp_ps(v, last, _CMP_LT_OQ));
    }
    static LaneMask And(LaneMask a, LaneMask b) { return _mm256_and_ps(a, b); }
    static Vector Keep(Vector v, LaneMask m) { return _mm256_and_ps(v, m); }
    static Vector Select(LaneMask m, Vector in, Vector out) { return _mm256_blendv_ps(out, in, m); }
    static LaneMask Equal(Vector a, Vector b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static bool EveryLane(LaneMask m) { return _mm256_movemask_ps(m) == 0xFF; }
    static IntVector Truncate(Vector v) { return _mm256_cvttps_epi32(v); }
    static Vector ToFloat(IntVector i) { return _mm256_cvtepi32_ps(i); }
    static Vector Columns(int32_t x) {
        return _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    // Even floats are dx, odd floats dy; the shuffle works per 128-bit half.
    static void LoadFlow(const float* p, Vector& dx, Vector& dy) {
        const __m256 f01 = _mm256_loadu_ps(p);
        const __m256 f23 = _mm256_loadu_ps(p + 8);
        dx = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(f01, f23, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
        dy = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(f01, f23, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    struct Corners {
        alignas(32) int32_t at[8];
        alignas(32) float weight[4][8];
    };
    static void MakeCorners(Corners& c, IntVector ix, IntVector iy, int32_t step, Vector w00, Vector w01,
                            Vector w10, Vector w11) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(c.at),
                           _mm256_add_epi32(_mm256_mullo_epi32(iy, _mm256_set1_epi32(step)),
                                            _mm256_mullo_epi32(ix, _mm256_set1_epi32(kExpansionFields))));
        _mm256_store_ps(c.weight[0], w00);
        _mm256_store_ps(c.weight[1], w01);
        _mm256_store_ps(c.weight[2], w10);
        _mm256_store_ps(c.weight[3], w11);
    }
    // One pixel at a time with the five fields in lanes 0..4. Each corner is
    // read as eight floats, lanes 5..7 spilling into the next pixel (or the
    // row's end): they are never used. Only the bottom right corner of the
    // plane's last 2 x 2 neighbourhood (at lastAt) may be the last pixel
    // there is, so it alone is read with a mask.
    static void Sample(const Corners& c, const float* r1, int32_t step, int32_t lastAt, Vector s[kExpansionFields]) {
        const __m256i fiveLanes = _mm256_setr_epi32(-1, -1, -1, -1, -1, 0, 0, 0);
        __m256 sampled[8];
        for (int32_t q = 0; q < 8; ++q) {
            const int32_t at = c.at[q];
            const float* p = r1 + at;
            const __m256 c00 = _mm256_loadu_ps(p);
            const __m256 c01 = _mm256_loadu_ps(p + kExpansionFields);
            const __m256 c10 = _mm256_loadu_ps(p + step);
            const __m256 c11 = at != lastAt ? _mm256_loadu_ps(p + step + kExpansionFields)
                                            : _mm256_maskload_ps(p + step + kExpansionFields, fiveLanes);
            const __m256 top = _mm256_add_ps(_mm256_mul_ps(_mm256_broadcast_ss(c.weight[0] + q), c00),
                                             _mm256_mul_ps(_mm256_broadcast_ss(c.weight[1] + q), c01));
            const __m256 three = _mm256_add_ps(top, _mm256_mul_ps(_mm256_broadcast_ss(c.weight[2] + q), c10));
            sampled[q] = _mm256_add_ps(three, _mm256_mul_ps(_mm256_broadcast_ss(c.weight[3] + q), c11));
        }
        Transpose8(sampled);
        for (int32_t f = 0; f < kExpansionFields; ++f) s[f] = sampled[f];
    }
    static void LoadFive(const float* p, Vector f[kExpansionFields]) { Deinterleave5(p, f); }
    static void StoreFive(float* p, const Vector f[kMatrixFields]) { Interleave5(f, p); }
};

}  // namespace

void FillMatrixKernelsAvx2(FlowKernels& kernels) { kernels.matrixRow = flow_twins::MatrixRow<MatrixOps>; }

}  // namespace upflow
