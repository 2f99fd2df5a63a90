// AVX2 twins of the flow's row kernels (this file alone is built with -mavx2).
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions: no fused multiply-add, and the
// double-precision steps stay in double lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "flow/blur_kernels_simd.h"
#include "flow/flow_kernels.h"
#include "flow/flow_kernels_simd.h"
#include "flow/flow_kernels_x86.h"
#include "flow/flow_update.h"
#include "flow/gaussian_blur.h"
#include "flow/polynomial_expansion.h"

namespace upflow {
namespace {

// The blur's loops are blur_twins' (blur_kernels_simd.h), an octet one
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
            BlurColumnReference(rows, taps, count, width, false, out);
            return;
        }
        blur_twins::AnyTaps<BlurOps, true>(blur_twins::RowInputs{rows}, taps, count, width, out);
    }
};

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

// 8 x 8 transpose of eight row vectors.
inline void Transpose8(__m256 v[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
    const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
    const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
    const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The flow rows' instructions: eight rows per vector, no guard. The lanes
// cost the same for any number of rows: for one or two rows the reference,
// one row at a time, is faster.
struct FlowOps : flow_twins::Unguarded, flow_twins::BroadcastWeights<FlowOps> {
    using Vector = __m256;
    static constexpr int32_t kLanes = 8;
    static constexpr int32_t kReferenceBelow = 3;
    static Vector Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
    static Vector AlignedLoad(const float* p) { return _mm256_load_ps(p); }
    static void AlignedStore(float* p, Vector v) { _mm256_store_ps(p, v); }
    static Vector Set1(float f) { return _mm256_set1_ps(f); }
    static Vector Add(Vector a, Vector b) { return _mm256_add_ps(a, b); }
    static Vector Sub(Vector a, Vector b) { return _mm256_sub_ps(a, b); }
    static Vector Mul(Vector a, Vector b) { return _mm256_mul_ps(a, b); }
    static Vector MulScalar(Vector v, float f) { return _mm256_mul_ps(v, _mm256_set1_ps(f)); }
    // The transpose's first two stages give, per vector, rows 0..3 (or 4..7)
    // of float j in the low half and of float j + 4 in the high half; the
    // halves are stored where they belong instead of being swapped across the
    // lanes.
    static void StoreTransposed(float* t, const Vector v[8]) {
        const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
        const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
        const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
        const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
        const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
        const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
        const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
        const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
        const __m256 rows03[4] = {_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
                                  _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
                                  _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                                  _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};
        const __m256 rows47[4] = {_mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0)),
                                  _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2)),
                                  _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0)),
                                  _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2))};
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

    // The expansion: the parts of one group, part j's eight columns at 8 j;
    // the accumulators four columns at a time in double lanes.
    static constexpr int32_t kPartColumns = 8;
    static constexpr bool kPartsInRegisters = false;
    static constexpr bool kColumnMajorParts = false;
    static constexpr int32_t kPixelLanes = 4;
    struct Doubles {
        using Value = __m256d;
        static Value Widen(const float* p) { return _mm256_cvtps_pd(_mm_load_ps(p)); }
        static Value Set1(double v) { return _mm256_set1_pd(v); }
        static Value Add(Value a, Value b) { return _mm256_add_pd(a, b); }
        static Value Mul(Value a, Value b) { return _mm256_mul_pd(a, b); }
    };
    static void StorePixels(const float* parts, const flow_twins::ExpansionDoubles& kd, float* out) {
        __m256d e[kExpansionFields];
        flow_twins::ExpansionCoefficients<Doubles>(parts, kPartColumns, kd, e);
        flow_twins::StoreFivePerPixel(out, _mm256_cvtpd_ps(e[0]), _mm256_cvtpd_ps(e[1]), _mm256_cvtpd_ps(e[2]),
                                      _mm256_cvtpd_ps(e[3]), _mm256_cvtpd_ps(e[4]));
    }
};

}  // namespace

void FillFlowKernelsAvx2(FlowKernels& kernels) {
    kernels.blurRow = blur_twins::BlurRow<BlurOps>;
    kernels.blurColumn = blur_twins::BlurColumn<BlurOps>;
    kernels.resizeRow = flow_twins::ResizeRow<ResampleOps>;
    kernels.resizeFlowRow = flow_twins::ResizeFlowRow<ResampleOps>;
    kernels.expansionRow = flow_twins::ExpansionRow<FlowOps>;
    kernels.matrixRow = flow_twins::MatrixRow<FlowOps>;
    kernels.flowRows = flow_twins::FlowRows<FlowOps>;
}

}  // namespace upflow
