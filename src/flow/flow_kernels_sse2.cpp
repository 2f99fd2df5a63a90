// SSE2 twins of the flow's row kernels, for x86-64 processors without AVX2.
//
// Every twin computes each pixel with the same operations in the same order
// as its reference: the lanes hold neighbouring pixels (or, in the flow solve,
// the same pixel of neighbouring rows), never parts of one pixel's sum.
// Products and sums are separate instructions, and the double-precision steps
// stay in double lanes. The blur rows are left to the references, which the
// compiler already runs four pixels at a time.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "flow/flow_kernels.h"
#include "flow/flow_kernels_simd.h"
#include "flow/flow_kernels_x86.h"
#include "flow/flow_update.h"
#include "flow/polynomial_expansion.h"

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

// Matrix row, four pixels at a time, in two passes over stretches of up to
// kMatrixChunk pixels: the targets, inside flags, corner offsets and weights
// first, then the corners and the rest. The inside test and the cut are the
// reference's comparisons and truncation; a lane whose target is outside
// reads the plane's first pixels and keeps the outside rule; each field,
// product and sum is the reference's, in its order. SSE2 has no 32-bit
// multiply, so the corner offsets are worked out per lane.
constexpr int32_t kMatrixChunk = 128;

void MatrixRowSse2(const MatrixRowSource& source, const float* r0Row, const float* flowRow,
                   int32_t y, int32_t x0, int32_t x1, const float* scale, float* out) {
    if (source.width < 2 || source.height < 2 || x1 - x0 < 4) {
        MatrixRowReference(source, r0Row, flowRow, y, x0, x1, scale, out);
        return;
    }
    const __m128 lastX = _mm_set1_ps(static_cast<float>(source.width - 1));
    const __m128 lastY = _mm_set1_ps(static_cast<float>(source.height - 1));
    const __m128 row = _mm_set1_ps(static_cast<float>(y));
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 quarter = _mm_set1_ps(0.25f);
    alignas(16) float dxs[kMatrixChunk];
    alignas(16) float dys[kMatrixChunk];
    alignas(16) float insides[kMatrixChunk];
    alignas(16) float weight[4][kMatrixChunk];
    alignas(16) int32_t ixs[kMatrixChunk];
    alignas(16) int32_t iys[kMatrixChunk];

    int32_t x = x0;
    while (x + 4 <= x1) {
        const int32_t count = (x1 - x) / 4 * 4 < kMatrixChunk ? (x1 - x) / 4 * 4 : kMatrixChunk;
        for (int32_t i = 0; i < count; i += 4) {
            const __m128 f01 = _mm_loadu_ps(flowRow + 2 * (x + i));
            const __m128 f23 = _mm_loadu_ps(flowRow + 2 * (x + i) + 4);
            const __m128 dx = _mm_shuffle_ps(f01, f23, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 dy = _mm_shuffle_ps(f01, f23, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 column = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x + i), _mm_setr_epi32(0, 1, 2, 3)));
            const __m128 px = _mm_add_ps(column, dx);
            const __m128 py = _mm_add_ps(row, dy);
            const __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(px, zero), _mm_cmplt_ps(px, lastX)),
                                             _mm_and_ps(_mm_cmpge_ps(py, zero), _mm_cmplt_ps(py, lastY)));
            const __m128i ix = _mm_cvttps_epi32(_mm_and_ps(px, inside));
            const __m128i iy = _mm_cvttps_epi32(_mm_and_ps(py, inside));
            const __m128 fx = _mm_sub_ps(px, _mm_cvtepi32_ps(ix));
            const __m128 fy = _mm_sub_ps(py, _mm_cvtepi32_ps(iy));
            const __m128 gx = _mm_sub_ps(one, fx);
            const __m128 gy = _mm_sub_ps(one, fy);
            _mm_store_ps(dxs + i, dx);
            _mm_store_ps(dys + i, dy);
            _mm_store_ps(insides + i, inside);
            _mm_store_ps(weight[0] + i, _mm_mul_ps(gx, gy));
            _mm_store_ps(weight[1] + i, _mm_mul_ps(fx, gy));
            _mm_store_ps(weight[2] + i, _mm_mul_ps(gx, fy));
            _mm_store_ps(weight[3] + i, _mm_mul_ps(fx, fy));
            _mm_store_si128(reinterpret_cast<__m128i*>(ixs + i), ix);
            _mm_store_si128(reinterpret_cast<__m128i*>(iys + i), iy);
        }
        for (int32_t i = 0; i < count; i += 4) {
            const float* c00[4];
            for (int32_t q = 0; q < 4; ++q) {
                c00[q] = source.r1 + static_cast<ptrdiff_t>(iys[i + q]) * source.r1Step +
                         static_cast<ptrdiff_t>(kExpansionFields) * ixs[i + q];
            }
            const ptrdiff_t cornerOffset[4] = {0, kExpansionFields, source.r1Step,
                                               source.r1Step + kExpansionFields};
            __m128 s[kExpansionFields];
            for (int32_t k = 0; k < 4; ++k) {
                const float* at[4] = {c00[0] + cornerOffset[k], c00[1] + cornerOffset[k],
                                      c00[2] + cornerOffset[k], c00[3] + cornerOffset[k]};
                __m128 p[kExpansionFields];
                LoadFiveFields(at, p);
                const __m128 a = _mm_load_ps(weight[k] + i);
                for (int32_t c = 0; c < kExpansionFields; ++c) {
                    s[c] = k == 0 ? _mm_mul_ps(a, p[c]) : _mm_add_ps(s[c], _mm_mul_ps(a, p[c]));
                }
            }
            const float* pixel[4] = {r0Row + kExpansionFields * (x + i), r0Row + kExpansionFields * (x + i + 1),
                                     r0Row + kExpansionFields * (x + i + 2), r0Row + kExpansionFields * (x + i + 3)};
            __m128 r0[kExpansionFields];
            LoadFiveFields(pixel, r0);

            const __m128 inside = _mm_load_ps(insides + i);
            const __m128 dx = _mm_load_ps(dxs + i);
            const __m128 dy = _mm_load_ps(dys + i);
            auto select = [&inside](__m128 in, __m128 outside) {
                return _mm_or_ps(_mm_and_ps(inside, in), _mm_andnot_ps(inside, outside));
            };
            __m128 ayy = select(_mm_mul_ps(_mm_add_ps(r0[kExpRyy], s[kExpRyy]), half), r0[kExpRyy]);
            __m128 axx = select(_mm_mul_ps(_mm_add_ps(r0[kExpRxx], s[kExpRxx]), half), r0[kExpRxx]);
            __m128 axy = select(_mm_mul_ps(_mm_add_ps(r0[kExpRxy], s[kExpRxy]), quarter),
                                _mm_mul_ps(r0[kExpRxy], half));
            const __m128 by = _mm_and_ps(s[kExpRy], inside);
            const __m128 bx = _mm_and_ps(s[kExpRx], inside);
            const __m128 ySum = _mm_add_ps(_mm_mul_ps(ayy, dy), _mm_mul_ps(axy, dx));
            __m128 ey = _mm_add_ps(ySum, _mm_mul_ps(_mm_sub_ps(r0[kExpRy], by), half));
            const __m128 xSum = _mm_add_ps(_mm_mul_ps(axy, dy), _mm_mul_ps(axx, dx));
            __m128 ex = _mm_add_ps(xSum, _mm_mul_ps(_mm_sub_ps(r0[kExpRx], bx), half));

            // Pixels without a border scale have 1, which leaves every bit as it is.
            const __m128 w = _mm_loadu_ps(scale + (x + i - x0));
            ey = _mm_mul_ps(ey, w);
            ex = _mm_mul_ps(ex, w);
            ayy = _mm_mul_ps(ayy, w);
            axx = _mm_mul_ps(axx, w);
            axy = _mm_mul_ps(axy, w);

            const __m128 axy2 = _mm_mul_ps(axy, axy);
            const __m128 gyy = _mm_add_ps(_mm_mul_ps(ayy, ayy), axy2);
            const __m128 gxy = _mm_mul_ps(_mm_add_ps(ayy, axx), axy);
            const __m128 gxx = _mm_add_ps(_mm_mul_ps(axx, axx), axy2);
            const __m128 hy = _mm_add_ps(_mm_mul_ps(ayy, ey), _mm_mul_ps(axy, ex));
            const __m128 hx = _mm_add_ps(_mm_mul_ps(axy, ey), _mm_mul_ps(axx, ex));
            flow_twins::StoreFivePerPixel(out + kMatrixFields * (x + i), gyy, gxy, gxx, hy, hx);
        }
        x += count;
    }
    if (x < x1) {
        MatrixRowReference(source, r0Row, flowRow, y, x, x1, scale + (x - x0), out);
    }
}

// The flow rows' instructions: four rows per vector, no guard.
struct FlowOps : flow_twins::Unguarded, flow_twins::BroadcastWeights<FlowOps> {
    using Vector = __m128;
    static constexpr int32_t kLanes = 4;
    static constexpr int32_t kReferenceBelow = 1;
    static Vector Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, Vector v) { _mm_storeu_ps(p, v); }
    static Vector AlignedLoad(const float* p) { return _mm_load_ps(p); }
    static void AlignedStore(float* p, Vector v) { _mm_store_ps(p, v); }
    static Vector Set1(float f) { return _mm_set1_ps(f); }
    static Vector Add(Vector a, Vector b) { return _mm_add_ps(a, b); }
    static Vector Sub(Vector a, Vector b) { return _mm_sub_ps(a, b); }
    static Vector Mul(Vector a, Vector b) { return _mm_mul_ps(a, b); }
    static Vector MulScalar(Vector v, float f) { return _mm_mul_ps(v, _mm_set1_ps(f)); }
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

    // The expansion: the parts of a group stay in registers, and the
    // accumulators of its four columns run in two double vectors.
    static constexpr int32_t kPartColumns = 4;
    static constexpr bool kPartsInRegisters = true;
    static constexpr bool kColumnMajorParts = false;
    static constexpr int32_t kPixelLanes = 0;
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

}  // namespace

void FillFlowKernelsSse2(FlowKernels& kernels) {
    kernels.expansionRow = flow_twins::ExpansionRow<FlowOps>;
    kernels.matrixRow = MatrixRowSse2;
    kernels.flowRows = flow_twins::FlowRows<FlowOps>;
}

}  // namespace upflow
