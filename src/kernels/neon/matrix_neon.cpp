// NEON twin of the matrix row: a body of its own, not matrix_template.h,
// because its lanes gather in asm and carry a range guard the template has no
// hook for.
//
// Lanes hold neighbouring pixels (or, in the flow solve, one pixel of four
// neighbouring rows); each lane does the reference's operations in the
// reference's order, with separate multiplies and adds (VMLA rounds the
// product before the sum). NEON float arithmetic flushes subnormals: the
// guard that keeps this twin exact is stated in docs/kernel-exactness.md.
// The asm follows the rules of neon/README.md.
#include <arm_neon.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/expansion_kernels.h"
#include "kernels/matrix_kernels.h"
#include "kernels/neon/range_guard.h"
#include "kernels/twin_fills.h"

namespace upflow {
namespace {

// Matrix row, four pixels per group. The inside test, the cut and every
// field's products and sums are the reference's, per lane, in its order; a
// product and the sum that takes it may be one vmla, which rounds the product
// before adding. A lane whose target is outside reads the plane's first
// pixels, keeps weights (1, 0, 0, 0) and then takes the outside values. The
// last group is taken again ending at x1 rather than run past it; it rewrites
// a few outputs with the same values.
//
// Gather. Each lane reads its two rows of corners as ten floats each (the five
// fields of two corners) and blends fields 0 .. 3 with its weights by lane;
// rxy of its four corners comes out of the same loads as one vector, which
// one multiply weighs. Transposes then make one vector per field.
//
// Guard (docs/kernel-exactness.md#matrix-row): dx, dy zero or in
// [2^-25, 2^25), plane values zero or at least 2^-47, ayy .. ex zero or in
// [2^-25, 2^25) leave nothing subnormal; the plane values are checked once per
// plane when the source's planes fact holds, else per group. A group that fails goes
// to the reference.
// A value whose only risk is being tiny: the least magnitude - 1 (a zero wraps
// to the top).
inline void WatchTiny(uint32x4_t& smallest, float32x4_t v) {
    const uint32x4_t magnitude = vshlq_n_u32(vreinterpretq_u32_f32(v), 1);
    smallest = vminq_u32(smallest, vsubq_u32(magnitude, vdupq_n_u32(1)));
}

inline bool AllAtLeast(uint32x4_t smallest, uint32_t least) {
    const uint32x4_t ok = vcgeq_u32(smallest, vdupq_n_u32(least));
    const uint32x2_t folded = vpmin_u32(vget_low_u32(ok), vget_high_u32(ok));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
}

// The least magnitude, less one, that the plane values may have.
constexpr uint32_t kLeastPlaneValue = MagnitudeOfPowerOfTwo(-47) - 1;

bool MatrixPlaneCheckNeon(const float* plane, int32_t step, int32_t width, int32_t height) {
    const int32_t count = kExpansionFields * width;
    if (count < 4) {
        return count < 1 || height < 1;  // never for an expansion: the row takes four floats at least
    }
    uint32x4_t smallest = vdupq_n_u32(0xFFFFFFFFu);
    for (int32_t y = 0; y < height; ++y) {
        const float* row = plane + static_cast<ptrdiff_t>(y) * step;
        int32_t i = 0;
        for (; i + 16 <= count; i += 16) {
            WatchTiny(smallest, vld1q_f32(row + i));
            WatchTiny(smallest, vld1q_f32(row + i + 4));
            WatchTiny(smallest, vld1q_f32(row + i + 8));
            WatchTiny(smallest, vld1q_f32(row + i + 12));
        }
        for (; i + 4 <= count; i += 4) {
            WatchTiny(smallest, vld1q_f32(row + i));
        }
        // The last floats, in a vector that ends with the row.
        if (i < count) {
            WatchTiny(smallest, vld1q_f32(row + count - 4));
        }
    }
    return AllAtLeast(smallest, kLeastPlaneValue);
}

// Lanes of rows into fields: the transpose of four vectors, in four zips.
inline float32x4x4_t Transpose(float32x4_t a, float32x4_t b, float32x4_t c, float32x4_t d) {
    const float32x4x2_t ac = vzipq_f32(a, c);  // a0 c0 a1 c1 | a2 c2 a3 c3
    const float32x4x2_t bd = vzipq_f32(b, d);
    const float32x4x2_t low = vzipq_f32(ac.val[0], bd.val[0]);
    const float32x4x2_t high = vzipq_f32(ac.val[1], bd.val[1]);
    return float32x4x4_t{{low.val[0], low.val[1], high.val[0], high.val[1]}};
}

static_assert(kExpRy == 0 && kExpRx == 1 && kExpRyy == 2 && kExpRxx == 3 && kExpRxy == 4,
              "the gather takes the first four fields of a corner in one vector and rxy apart");

// The gather of lane q. w is the lane's weights as (a01, a00, a11, a10), the
// order in which rxy's corners come out of the loads. blend[q] gets the
// lane's fields 0 .. 3, terms[q] its four rxy products (t01, t00, t11, t10).
//
// Written out, so that the ten floats of each row of corners come in three
// loads that step the address on, and the blend needs no register moves:
// c0 = corner 0's fields 0 .. 3, c1 = corner 0's rxy and corner 1's fields
// 0 .. 2, the low half of c2 = corner 1's rxx and rxy (then c0 takes corner
// 1's fields 0 .. 3 for the multiply). `down` steps from the end of the top
// row's reads to the bottom row.
template <int q, bool kPlanesChecked>
[[gnu::always_inline]] inline void GatherLane(const float* r1, int32_t downBytes, int32x4_t at, float32x4_t w,
                                              float32x4_t blend[4], float32x4_t terms[4], uint32x4_t& smallest) {
    const float* p = r1 + vgetq_lane_s32(at, q);
    float32x4_t c0;
    float32x4_t c1;
    float32x4_t c2;
    float32x4_t b0;
    float32x4_t b1;
    float32x4_t b2;
    float32x4_t s;
    float32x4_t rxy;
    if constexpr (kPlanesChecked) {
        asm("vld1.32 {%e[c0], %f[c0]}, [%[p]]!\n\t"
            "vld1.32 {%e[c1], %f[c1]}, [%[p]]!\n\t"
            "vld1.32 {%e[c2]}, [%[p]], %[down]\n\t"
            "vmul.f32 %q[s], %q[c0], %e[w][1]\n\t"
            "vext.32 %q[c0], %q[c1], %q[c2], #1\n\t"
            "vmla.f32 %q[s], %q[c0], %e[w][0]\n\t"
            "vext.32 %e[rxy], %e[c2], %e[c1], #1\n\t"
            "vld1.32 {%e[c1], %f[c1]}, [%[p]]!\n\t"
            "vld1.32 {%e[c2], %f[c2]}, [%[p]]!\n\t"
            "vld1.32 {%e[c0]}, [%[p]]\n\t"
            "vmla.f32 %q[s], %q[c1], %f[w][1]\n\t"
            "vext.32 %f[rxy], %e[c0], %e[c2], #1\n\t"
            "vext.32 %q[c1], %q[c2], %q[c0], #1\n\t"
            "vmla.f32 %q[s], %q[c1], %f[w][0]\n\t"
            "vmul.f32 %q[rxy], %q[rxy], %q[w]"
            : [c0] "=&w"(c0), [c1] "=&w"(c1), [c2] "=&w"(c2), [s] "=&w"(s), [rxy] "=&w"(rxy), [p] "+r"(p)
            : [w] "t"(w), [down] "r"(downBytes), "m"(*reinterpret_cast<const float(*)[]>(r1)));
        (void)b0;
        (void)b1;
        (void)b2;
        (void)smallest;
    } else {
        // The same, with every loaded value watched.
        asm("vld1.32 {%e[c0], %f[c0]}, [%[p]]!\n\t"
            "vld1.32 {%e[c1], %f[c1]}, [%[p]]!\n\t"
            "vld1.32 {%e[c2]}, [%[p]], %[down]\n\t"
            "vld1.32 {%e[b0], %f[b0]}, [%[p]]!\n\t"
            "vld1.32 {%e[b1], %f[b1]}, [%[p]]!\n\t"
            "vld1.32 {%e[b2]}, [%[p]]"
            : [c0] "=&w"(c0), [c1] "=&w"(c1), [c2] "=&w"(c2), [b0] "=&w"(b0), [b1] "=&w"(b1), [b2] "=&w"(b2),
              [p] "+r"(p)
            : [down] "r"(downBytes), "m"(*reinterpret_cast<const float(*)[]>(r1)));
        WatchTiny(smallest, c0);
        WatchTiny(smallest, c1);
        WatchTiny(smallest, b0);
        WatchTiny(smallest, b1);
        WatchTiny(smallest, vcombine_f32(vget_low_f32(c2), vget_low_f32(b2)));
        const float32x4_t c01 = vextq_f32(c1, c2, 1);
        const float32x4_t c11 = vextq_f32(b1, b2, 1);
        s = vmulq_lane_f32(c0, vget_low_f32(w), 1);
        s = vmlaq_lane_f32(s, c01, vget_low_f32(w), 0);
        s = vmlaq_lane_f32(s, b0, vget_high_f32(w), 1);
        s = vmlaq_lane_f32(s, c11, vget_high_f32(w), 0);
        rxy = vmulq_f32(vcombine_f32(vext_f32(vget_low_f32(c2), vget_low_f32(c1), 1),
                                     vext_f32(vget_low_f32(b2), vget_low_f32(b1), 1)),
                        w);
    }
    blend[q] = s;
    terms[q] = rxy;
}

// Four pixels of five floats from p: fields 0 .. 3 of pixel q in pixel[q],
// field 4 of all in fifth; and the other way round. The loads and stores
// step the address on, which saves an addition for each.
inline void LoadFivePerPixel(const float* p, float32x4_t pixel[4], float32x4_t& fifth) {
    const float* at = p;
    asm("vld1.32 {%e[a], %f[a]}, [%[at]]!\n\t"
        "vld1.32 {%e[e][0]}, [%[at]]!\n\t"
        "vld1.32 {%e[b], %f[b]}, [%[at]]!\n\t"
        "vld1.32 {%e[e][1]}, [%[at]]!\n\t"
        "vld1.32 {%e[c], %f[c]}, [%[at]]!\n\t"
        "vld1.32 {%f[e][0]}, [%[at]]!\n\t"
        "vld1.32 {%e[d], %f[d]}, [%[at]]!\n\t"
        "vld1.32 {%f[e][1]}, [%[at]]"
        : [a] "=&w"(pixel[0]), [b] "=&w"(pixel[1]), [c] "=&w"(pixel[2]), [d] "=&w"(pixel[3]), [e] "=&w"(fifth),
          [at] "+r"(at)
        : "m"(*reinterpret_cast<const float(*)[4 * kExpansionFields]>(p)));
}

inline void StoreFivePerPixel(float* p, const float32x4x4_t& pixel, float32x4_t fifth) {
    float* at = p;
    asm("vst1.32 {%e[a], %f[a]}, [%[at]]!\n\t"
        "vst1.32 {%e[e][0]}, [%[at]]!\n\t"
        "vst1.32 {%e[b], %f[b]}, [%[at]]!\n\t"
        "vst1.32 {%e[e][1]}, [%[at]]!\n\t"
        "vst1.32 {%e[c], %f[c]}, [%[at]]!\n\t"
        "vst1.32 {%f[e][0]}, [%[at]]!\n\t"
        "vst1.32 {%e[d], %f[d]}, [%[at]]!\n\t"
        "vst1.32 {%f[e][1]}, [%[at]]"
        : [at] "+r"(at), "=m"(*reinterpret_cast<float(*)[4 * kMatrixFields]>(p))
        : [a] "w"(pixel.val[0]), [b] "w"(pixel.val[1]), [c] "w"(pixel.val[2]), [d] "w"(pixel.val[3]),
          [e] "w"(fifth));
}

// GCC's scheduling before register allocation stretches the lanes' values
// over the gathers until they spill: measured 26,134,714 guest instructions a
// handheld frame with it, 25,663,699 without (scripts/arm-insns.sh).
template <bool kPlanesChecked>
__attribute__((optimize("no-schedule-insns"))) bool MatrixRowGroups(const MatrixRowSource& source, const float* r0Row,
                                                   const float* flowRow, int32_t y, int32_t x0, int32_t x1,
                                                   const float* scale, float* out) {
    // 0 <= p < last for a target p that is not -0 (x + dx and y + dy never
    // are: x and y are +0 or more) is the order of the bits as unsigned
    // numbers, false for NaN and exact for subnormals.
    const uint32x4_t lastX = vreinterpretq_u32_f32(vdupq_n_f32(static_cast<float>(source.width - 1)));
    const uint32x4_t lastY = vreinterpretq_u32_f32(vdupq_n_f32(static_cast<float>(source.height - 1)));
    const float32x4_t row = vdupq_n_f32(static_cast<float>(y));
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t half = vdupq_n_f32(0.5f);
    const int32_t step = source.r1Step;
    const int32_t downBytes = static_cast<int32_t>(sizeof(float)) * (step - 8);
    const int32_t lanes[4] = {0, 1, 2, 3};
    const int32x4_t laneColumns = vld1q_s32(lanes);
    const int32_t lastGroup = x1 - 4;
    bool fit = true;
    float32x4_t column = vcvtq_f32_s32(vaddq_s32(laneColumns, vdupq_n_s32(x0)));
    for (int32_t x = x0; x < x1; x += 4, column = vaddq_f32(column, vdupq_n_f32(4.0f))) {
        if (x > lastGroup) {
            x = lastGroup;
            column = vcvtq_f32_s32(vaddq_s32(laneColumns, vdupq_n_s32(x)));
        }
        float32x4_t dx;
        float32x4_t dy;
        uint32x4_t inside;
        uint32x4_t smallest = vdupq_n_u32(0xFFFFFFFFu);
        float32x4_t s[kExpansionFields];
        {
            const float32x4x2_t flow = vld2q_f32(flowRow + 2 * x);
            dx = flow.val[0];
            dy = flow.val[1];
            const uint32x4_t px = vreinterpretq_u32_f32(vaddq_f32(column, dx));
            const uint32x4_t py = vreinterpretq_u32_f32(vaddq_f32(row, dy));
            inside = vandq_u32(vcltq_u32(px, lastX), vcltq_u32(py, lastY));
            const float32x4_t pxIn = vreinterpretq_f32_u32(vandq_u32(px, inside));
            const float32x4_t pyIn = vreinterpretq_f32_u32(vandq_u32(py, inside));
            const int32x4_t ix = vcvtq_s32_f32(pxIn);
            const int32x4_t iy = vcvtq_s32_f32(pyIn);
            const float32x4_t fx = vsubq_f32(pxIn, vcvtq_f32_s32(ix));
            const float32x4_t fy = vsubq_f32(pyIn, vcvtq_f32_s32(iy));
            const float32x4_t gx = vsubq_f32(one, fx);
            const float32x4_t gy = vsubq_f32(one, fy);
            const float32x4x4_t w =
                Transpose(vmulq_f32(fx, gy), vmulq_f32(gx, gy), vmulq_f32(fx, fy), vmulq_f32(gx, fy));
            const int32x4_t at = vmlaq_n_s32(vmulq_n_s32(ix, kExpansionFields), iy, step);
            float32x4_t blend[4];
            float32x4_t terms[4];
            GatherLane<0, kPlanesChecked>(source.r1, downBytes, at, w.val[0], blend, terms, smallest);
            GatherLane<1, kPlanesChecked>(source.r1, downBytes, at, w.val[1], blend, terms, smallest);
            GatherLane<2, kPlanesChecked>(source.r1, downBytes, at, w.val[2], blend, terms, smallest);
            GatherLane<3, kPlanesChecked>(source.r1, downBytes, at, w.val[3], blend, terms, smallest);
            const float32x4x4_t fields = Transpose(blend[0], blend[1], blend[2], blend[3]);
            for (int32_t c = 0; c < 4; ++c) s[c] = fields.val[c];
            const float32x4x4_t t = Transpose(terms[0], terms[1], terms[2], terms[3]);
            s[kExpRxy] = vaddq_f32(vaddq_f32(vaddq_f32(t.val[1], t.val[0]), t.val[3]), t.val[2]);
        }

        float32x4_t pixels[4];
        float32x4_t r0xy;
        LoadFivePerPixel(r0Row + kExpansionFields * x, pixels, r0xy);
        const float32x4x4_t r0 = Transpose(pixels[0], pixels[1], pixels[2], pixels[3]);
        if constexpr (!kPlanesChecked) {
            for (int32_t c = 0; c < 4; ++c) WatchTiny(smallest, r0.val[c]);
            WatchTiny(smallest, r0xy);
        }

        float32x4_t ayy = vbslq_f32(inside, vmulq_f32(vaddq_f32(r0.val[kExpRyy], s[kExpRyy]), half),
                                    r0.val[kExpRyy]);
        float32x4_t axx = vbslq_f32(inside, vmulq_f32(vaddq_f32(r0.val[kExpRxx], s[kExpRxx]), half),
                                    r0.val[kExpRxx]);
        float32x4_t axy = vbslq_f32(inside, vmulq_f32(vaddq_f32(r0xy, s[kExpRxy]), vdupq_n_f32(0.25f)),
                                    vmulq_f32(r0xy, half));
        const float32x4_t by = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(s[kExpRy]), inside));
        const float32x4_t bx = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(s[kExpRx]), inside));
        const float32x4_t ySum = vmlaq_f32(vmulq_f32(ayy, dy), axy, dx);
        float32x4_t ey = vmlaq_f32(ySum, vsubq_f32(r0.val[kExpRy], by), half);
        const float32x4_t xSum = vmlaq_f32(vmulq_f32(axy, dy), axx, dx);
        float32x4_t ex = vmlaq_f32(xSum, vsubq_f32(r0.val[kExpRx], bx), half);

        RangeGuard guard = StartGuard();
        Watch(guard, dx);
        Watch(guard, dy);
        Watch(guard, ayy);
        Watch(guard, axx);
        Watch(guard, axy);
        Watch(guard, ey);
        Watch(guard, ex);
        uint32x4_t ok = vandq_u32(vcgeq_u32(guard.smallest, vdupq_n_u32(MagnitudeOfPowerOfTwo(-25) - 1)),
                                  vcltq_u32(guard.largest, vdupq_n_u32(MagnitudeOfPowerOfTwo(25))));
        if constexpr (!kPlanesChecked) {
            ok = vandq_u32(ok, vcgeq_u32(smallest, vdupq_n_u32(kLeastPlaneValue)));
        }
        const uint32x2_t folded = vpmin_u32(vget_low_u32(ok), vget_high_u32(ok));
        if (vget_lane_u32(vpmin_u32(folded, folded), 0) == 0) {
            MatrixRowReference(source, r0Row, flowRow, y, x, x + 4, scale + (x - x0), out);
            fit = false;
            continue;
        }
        // Pixels without a border scale have 1, which changes no bit.
        const float32x4_t w = vld1q_f32(scale + (x - x0));
        ey = vmulq_f32(ey, w);
        ex = vmulq_f32(ex, w);
        ayy = vmulq_f32(ayy, w);
        axx = vmulq_f32(axx, w);
        axy = vmulq_f32(axy, w);

        const float32x4_t axy2 = vmulq_f32(axy, axy);
        const float32x4_t gyy = vmlaq_f32(axy2, ayy, ayy);
        const float32x4_t gxy = vmulq_f32(vaddq_f32(ayy, axx), axy);
        const float32x4_t gxx = vmlaq_f32(axy2, axx, axx);
        const float32x4_t hy = vmlaq_f32(vmulq_f32(ayy, ey), axy, ex);
        const float32x4_t hx = vmlaq_f32(vmulq_f32(axy, ey), axx, ex);
        static_assert(kMatGyy == 0 && kMatGxy == 1 && kMatGxx == 2 && kMatHy == 3 && kMatHx == 4);
        const float32x4x4_t four = Transpose(gyy, gxy, gxx, hy);
        StoreFivePerPixel(out + kMatrixFields * x, four, hx);
    }
    return fit;
}

// A row whose groups all passed their guard promises its values: each is
// zero or a multiple of 2^-97 below 2^51 (see the guard above).
RangeFact MatrixRowNeon(const MatrixRowSource& source, const float* r0Row, const float* flowRow, int32_t y,
                        int32_t x0, int32_t x1, const float* scale, float* out) {
    if (source.width < 2 || source.height < 2 || x1 - x0 < 4) {
        return MatrixRowReference(source, r0Row, flowRow, y, x0, x1, scale, out);
    }
    if (Holds(source.planes)) {
        return Checked(MatrixRowGroups<true>(source, r0Row, flowRow, y, x0, x1, scale, out));
    }
    return Checked(MatrixRowGroups<false>(source, r0Row, flowRow, y, x0, x1, scale, out));
}

}  // namespace

void FillMatrixKernelsNeon(FlowKernels& kernels) {
    kernels.matrixRow = MatrixRowNeon;
    kernels.matrixPlaneCheck = MatrixPlaneCheckNeon;
}

}  // namespace upflow
