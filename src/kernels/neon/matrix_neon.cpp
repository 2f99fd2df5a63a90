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
// Gather. The four lanes' targets are read corner by corner, each lane's five
// floats of a corner straight into that lane of one vector per field
// (GatherCorner), so that the corner's weight multiplies all five fields of
// all four lanes at once and no transpose follows; the pixel's own fields
// load the same way.
//
// Guard (docs/kernel-exactness.md#matrix-row): dx, dy zero or in
// [2^-25, 2^25), plane values zero or at least 2^-47, ayy .. ex zero or in
// [2^-25, 2^25) leave nothing subnormal; the plane values are checked once per
// plane when the source's planes fact holds, else as they load. The guard
// gathers the whole row and is read once after it: a row that fails is made
// again with the guard read per group, and a group that fails there by the
// reference. A row of checked planes runs whole in matrix_neon.S (the same
// groups, gather and guard, in registers the compiler would spill).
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

// WatchTiny's least magnitude less one (a zero wraps to the top and passes)
// over `blocks` (at least one) runs of sixteen floats from p, in a loop that
// steps the address on with its loads (the compiler kept an address register
// per load): the exact sweep, for rows the quick test below refuses.
inline void SweepBlocks(uint32x4_t& least, const float* p, int32_t blocks) {
    register uint32x4_t a asm("q8");
    register uint32x4_t b asm("q9");
    register uint32x4_t c asm("q10");
    register uint32x4_t d asm("q11");
    const uint32x4_t minusOne = vdupq_n_u32(0xFFFFFFFFu);
    const float* at = p;
    int32_t n = blocks;
    asm("1:\n\t"
        "vld1.32 {d16-d19}, [%[at]]!\n\t"
        "vld1.32 {d20-d23}, [%[at]]!\n\t"
        "vshl.i32 q8, q8, #1\n\tvshl.i32 q9, q9, #1\n\tvshl.i32 q10, q10, #1\n\tvshl.i32 q11, q11, #1\n\t"
        "vadd.i32 q8, q8, %q[m1]\n\tvadd.i32 q9, q9, %q[m1]\n\t"
        "vadd.i32 q10, q10, %q[m1]\n\tvadd.i32 q11, q11, %q[m1]\n\t"
        "vmin.u32 %q[s], %q[s], q8\n\tvmin.u32 %q[s], %q[s], q9\n\t"
        "vmin.u32 %q[s], %q[s], q10\n\tvmin.u32 %q[s], %q[s], q11\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : "=&w"(a), "=&w"(b), "=&w"(c), "=&w"(d), [s] "+w"(least), [at] "+r"(at), [n] "+r"(n)
        : [m1] "w"(minusOne), "m"(*reinterpret_cast<const float(*)[]>(p))
        : "cc");
    (void)a, (void)b, (void)c, (void)d;  // scratch outputs
}

// The exponent and the first mantissa bits of 2^-47, as bits 30 .. 15 of
// the float.
constexpr uint16_t kLeastPlaneTopHalf = (127 - 47) << 8;

// Whether every one of `blocks` (at least one) runs of sixteen floats from p
// has a magnitude of at least 2^-47, zeros failing: the top halves of the
// magnitudes (bits 30 .. 15, sign dropped by the narrowing shift) at least
// kLeastPlaneTopHalf, which for a power of two is exactly that.
inline bool TopHalvesAtLeast(const float* p, int32_t blocks, uint16_t least) {
    uint16x8_t smallest = vdupq_n_u16(0xFFFF);
    const float* at = p;
    int32_t n = blocks;
    asm("1:\n\t"
        "vld1.32 {d16-d19}, [%[at]]!\n\t"
        "vld1.32 {d20-d23}, [%[at]]!\n\t"
        "vshrn.i32 d24, q8, #15\n\t"
        "vshrn.i32 d25, q9, #15\n\t"
        "vshrn.i32 d26, q10, #15\n\t"
        "vshrn.i32 d27, q11, #15\n\t"
        "vmin.u16 %q[s], %q[s], q12\n\t"
        "vmin.u16 %q[s], %q[s], q13\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : [s] "+w"(smallest), [at] "+r"(at), [n] "+r"(n)
        : "m"(*reinterpret_cast<const float(*)[]>(p))
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "cc");
    const uint16x8_t ok = vcgeq_u16(smallest, vdupq_n_u16(least));
    const uint32x2_t folded = vreinterpret_u32_u16(vand_u16(vget_low_u16(ok), vget_high_u16(ok)));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) == 0xFFFFFFFFu;
}

bool MatrixPlaneCheckNeon(const float* plane, int32_t step, int32_t width, int32_t height) {
    const int32_t count = kExpansionFields * width;
    if (count < 4) {
        return count < 1 || height < 1;  // never for an expansion: the row takes four floats at least
    }
    uint32x4_t smallest = vdupq_n_u32(0xFFFFFFFFu);
    for (int32_t y = 0; y < height; ++y) {
        const float* row = plane + static_cast<ptrdiff_t>(y) * step;
        const int32_t blocks = count / 16;
        int32_t i = 16 * blocks;
        if (blocks > 0 && !TopHalvesAtLeast(row, blocks, kLeastPlaneTopHalf)) {
            SweepBlocks(smallest, row, blocks);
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

static_assert(kExpansionFields == 5, "a pixel's fields load as four and one");

// One corner of the four lanes' targets, loaded straight into one vector per
// field: each lane's five floats go to that lane of q8 .. q12 (one four-field
// structure load and one single-float load per lane), so no transpose
// follows. Each lane's pointer steps on by `next` bytes past the corner (to
// the next corner of its target). The corner's products with weight w then go
// into the five field sums: the first corner starts them (t00), the others
// add to them in the order of Bilinear's corners in MatrixRowReference
// (t00 + t01, + t10, + t11); vmla rounds the product before the sum.
struct CornerPointers {
    const float* p[4];
};

struct CornerFields {
    float32x4_t f[kExpansionFields];
};

template <bool kFirst>
[[gnu::always_inline]] inline CornerFields GatherCorner(const float* r1, CornerPointers& at, int32_t next,
                                                        float32x4_t w, float32x4_t sums[kExpansionFields]) {
    register float32x4_t f0 asm("q8");
    register float32x4_t f1 asm("q9");
    register float32x4_t f2 asm("q10");
    register float32x4_t f3 asm("q11");
    register float32x4_t f4 asm("q12");
#define UPFLOW_CORNER_LOADS                                         \
    "vld4.32 {d16[0], d18[0], d20[0], d22[0]}, [%[p0]]!\n\t"      \
    "vld1.32 {d24[0]}, [%[p0]], %[next]\n\t"                      \
    "vld4.32 {d16[1], d18[1], d20[1], d22[1]}, [%[p1]]!\n\t"      \
    "vld1.32 {d24[1]}, [%[p1]], %[next]\n\t"                      \
    "vld4.32 {d17[0], d19[0], d21[0], d23[0]}, [%[p2]]!\n\t"      \
    "vld1.32 {d25[0]}, [%[p2]], %[next]\n\t"                      \
    "vld4.32 {d17[1], d19[1], d21[1], d23[1]}, [%[p3]]!\n\t"      \
    "vld1.32 {d25[1]}, [%[p3]], %[next]\n\t"
    if constexpr (kFirst) {
        asm(UPFLOW_CORNER_LOADS
            "vmul.f32 %q[s0], q8, %q[w]\n\t"
            "vmul.f32 %q[s1], q9, %q[w]\n\t"
            "vmul.f32 %q[s2], q10, %q[w]\n\t"
            "vmul.f32 %q[s3], q11, %q[w]\n\t"
            "vmul.f32 %q[s4], q12, %q[w]"
            : "=&w"(f0), "=&w"(f1), "=&w"(f2), "=&w"(f3), "=&w"(f4), [s0] "=&w"(sums[0]), [s1] "=&w"(sums[1]),
              [s2] "=&w"(sums[2]), [s3] "=&w"(sums[3]), [s4] "=&w"(sums[4]), [p0] "+r"(at.p[0]),
              [p1] "+r"(at.p[1]), [p2] "+r"(at.p[2]), [p3] "+r"(at.p[3])
            : [w] "w"(w), [next] "r"(next), "m"(*reinterpret_cast<const float(*)[]>(r1)));
    } else {
        asm(UPFLOW_CORNER_LOADS
            "vmla.f32 %q[s0], q8, %q[w]\n\t"
            "vmla.f32 %q[s1], q9, %q[w]\n\t"
            "vmla.f32 %q[s2], q10, %q[w]\n\t"
            "vmla.f32 %q[s3], q11, %q[w]\n\t"
            "vmla.f32 %q[s4], q12, %q[w]"
            : "=&w"(f0), "=&w"(f1), "=&w"(f2), "=&w"(f3), "=&w"(f4), [s0] "+w"(sums[0]), [s1] "+w"(sums[1]),
              [s2] "+w"(sums[2]), [s3] "+w"(sums[3]), [s4] "+w"(sums[4]), [p0] "+r"(at.p[0]),
              [p1] "+r"(at.p[1]), [p2] "+r"(at.p[2]), [p3] "+r"(at.p[3])
            : [w] "w"(w), [next] "r"(next), "m"(*reinterpret_cast<const float(*)[]>(r1)));
    }
#undef UPFLOW_CORNER_LOADS
    return CornerFields{{f0, f1, f2, f3, f4}};
}

// The bilinear sums of the five fields at the four lanes' targets: the
// corners (0, 0), (1, 0), (0, 1), (1, 1) of each target, weighted a00, a01,
// a10, a11. With kWatch every loaded value is watched.
template <bool kWatch>
[[gnu::always_inline]] inline void GatherTargets(const float* r1, int32_t stepBytes, CornerPointers at,
                                                 const float32x4_t weights[4], float32x4_t sums[kExpansionFields],
                                                 uint32x4_t& smallest) {
    constexpr int32_t kPixelBytes = static_cast<int32_t>(sizeof(float)) * kExpansionFields;
    // The structure load steps a pointer on by four floats, the single-float
    // load by `next`: one float to the next corner along the row, or from
    // the top right corner's last float down to the bottom left corner.
    constexpr int32_t alongBytes = static_cast<int32_t>(sizeof(float));
    const int32_t downBytes = stepBytes - 2 * kPixelBytes + alongBytes;
    auto watch = [&smallest](const CornerFields& c) {
        if constexpr (kWatch) {
            for (const float32x4_t v : c.f) WatchTiny(smallest, v);
        } else {
            (void)c;
            (void)smallest;
        }
    };
    watch(GatherCorner<true>(r1, at, alongBytes, weights[0], sums));
    watch(GatherCorner<false>(r1, at, downBytes, weights[1], sums));
    watch(GatherCorner<false>(r1, at, alongBytes, weights[2], sums));
    watch(GatherCorner<false>(r1, at, alongBytes, weights[3], sums));
}

// Four pixels of five floats from p, one vector per field, loaded as the
// corners are (GatherCorner).
inline CornerFields LoadFields(const float* p) {
    register float32x4_t f0 asm("q8");
    register float32x4_t f1 asm("q9");
    register float32x4_t f2 asm("q10");
    register float32x4_t f3 asm("q11");
    register float32x4_t f4 asm("q12");
    const float* at = p;
    asm("vld4.32 {d16[0], d18[0], d20[0], d22[0]}, [%[at]]!\n\t"
        "vld1.32 {d24[0]}, [%[at]]!\n\t"
        "vld4.32 {d16[1], d18[1], d20[1], d22[1]}, [%[at]]!\n\t"
        "vld1.32 {d24[1]}, [%[at]]!\n\t"
        "vld4.32 {d17[0], d19[0], d21[0], d23[0]}, [%[at]]!\n\t"
        "vld1.32 {d25[0]}, [%[at]]!\n\t"
        "vld4.32 {d17[1], d19[1], d21[1], d23[1]}, [%[at]]!\n\t"
        "vld1.32 {d25[1]}, [%[at]]"
        : "=&w"(f0), "=&w"(f1), "=&w"(f2), "=&w"(f3), "=&w"(f4), [at] "+r"(at)
        : "m"(*reinterpret_cast<const float(*)[4 * kExpansionFields]>(p)));
    return CornerFields{{f0, f1, f2, f3, f4}};
}

// Four pixels of five floats to p from one vector per field, stored as
// LoadFields loads them.
inline void StoreFields(float* p, float32x4_t v0, float32x4_t v1, float32x4_t v2, float32x4_t v3,
                        float32x4_t v4) {
    register float32x4_t f0 asm("q8") = v0;
    register float32x4_t f1 asm("q9") = v1;
    register float32x4_t f2 asm("q10") = v2;
    register float32x4_t f3 asm("q11") = v3;
    register float32x4_t f4 asm("q12") = v4;
    float* at = p;
    asm("vst4.32 {d16[0], d18[0], d20[0], d22[0]}, [%[at]]!\n\t"
        "vst1.32 {d24[0]}, [%[at]]!\n\t"
        "vst4.32 {d16[1], d18[1], d20[1], d22[1]}, [%[at]]!\n\t"
        "vst1.32 {d24[1]}, [%[at]]!\n\t"
        "vst4.32 {d17[0], d19[0], d21[0], d23[0]}, [%[at]]!\n\t"
        "vst1.32 {d25[0]}, [%[at]]!\n\t"
        "vst4.32 {d17[1], d19[1], d21[1], d23[1]}, [%[at]]!\n\t"
        "vst1.32 {d25[1]}, [%[at]]"
        : [at] "+r"(at), "=m"(*reinterpret_cast<float(*)[4 * kMatrixFields]>(p))
        : "w"(f0), "w"(f1), "w"(f2), "w"(f3), "w"(f4));
}

// Whether a guard's values (and the plane values, when watched) are all in
// range: see the guard at the head of this file.
template <bool kPlanesChecked>
inline bool GuardPassed(const RangeGuard& guard, uint32x4_t smallest) {
    uint32x4_t ok = vandq_u32(vcgeq_u32(guard.smallest, vdupq_n_u32(MagnitudeOfPowerOfTwo(-25) - 1)),
                              vcltq_u32(guard.largest, vdupq_n_u32(MagnitudeOfPowerOfTwo(25))));
    if constexpr (!kPlanesChecked) {
        ok = vandq_u32(ok, vcgeq_u32(smallest, vdupq_n_u32(kLeastPlaneValue)));
    } else {
        (void)smallest;
    }
    const uint32x2_t folded = vpmin_u32(vget_low_u32(ok), vget_high_u32(ok));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
}

// GCC's scheduling before register allocation stretches the lanes' values
// over the gathers until they spill: measured 22,808,389 guest instructions a
// handheld frame with it, 22,786,177 without (scripts/arm-insns.sh), the rows
// of checked planes made by matrix_neon.S.
template <bool kPlanesChecked, bool kGroupGuard>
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
    // Byte addresses of the targets' first corners, made in the lanes: the
    // plane's address plus the column's and the row's bytes (the plane lies
    // in the 32-bit address space).
    static_assert(sizeof(const float*) == sizeof(uint32_t));
    constexpr uint32_t kPixelBytes = sizeof(float) * kExpansionFields;
    const int32_t stepBytes = static_cast<int32_t>(sizeof(float)) * source.r1Step;
    const uint32x4_t r1Address = vdupq_n_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source.r1)));
    const int32_t lanes[4] = {0, 1, 2, 3};
    const int32x4_t laneColumns = vld1q_s32(lanes);
    const int32_t lastGroup = x1 - 4;
    // The guard watches the whole row and is read once, after it; a row with
    // a value out of range is made again with a guard read per group
    // (kGroupGuard), whose failing groups the reference makes. Either
    // overwrites what the lanes wrote.
    RangeGuard guard = StartGuard();
    uint32x4_t smallest = vdupq_n_u32(0xFFFFFFFFu);  // of the plane values, when they are watched
    bool fit = true;
    for (int32_t x = x0; x < x1; x += 4) {
        if (x > lastGroup) {
            x = lastGroup;
        }
        // Made afresh from x: cheaper than the vector the compiler spilled
        // when it was carried from group to group.
        const float32x4_t column = vcvtq_f32_s32(vaddq_s32(laneColumns, vdupq_n_s32(x)));
        float32x4_t dx;
        float32x4_t dy;
        uint32x4_t inside;
        if constexpr (kGroupGuard) {
            guard = StartGuard();
            smallest = vdupq_n_u32(0xFFFFFFFFu);
        }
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
            const float32x4_t weights[4] = {vmulq_f32(gx, gy), vmulq_f32(fx, gy), vmulq_f32(gx, fy),
                                            vmulq_f32(fx, fy)};
            // ix * kPixelBytes as (ix * 4 + ix) * 4: shifts need no constant
            // register, which the compiler spilled.
            static_assert(kPixelBytes == 20);
            const uint32x4_t column4 = vreinterpretq_u32_s32(ix);
            const uint32x4_t columnBytes = vshlq_n_u32(vaddq_u32(vshlq_n_u32(column4, 2), column4), 2);
            const uint32x4_t at = vmlaq_n_u32(vaddq_u32(r1Address, columnBytes), vreinterpretq_u32_s32(iy), stepBytes);
            const CornerPointers corners{{reinterpret_cast<const float*>(vgetq_lane_u32(at, 0)),
                                          reinterpret_cast<const float*>(vgetq_lane_u32(at, 1)),
                                          reinterpret_cast<const float*>(vgetq_lane_u32(at, 2)),
                                          reinterpret_cast<const float*>(vgetq_lane_u32(at, 3))}};
            GatherTargets<!kPlanesChecked>(source.r1, stepBytes, corners, weights, s, smallest);
        }

        {
            // dx and dy again: a load costs less than keeping them over the
            // gather, where the compiler spills them.
            const float* flowAt = flowRow + 2 * x;
            asm("" : "+r"(flowAt));
            const float32x4x2_t flow = vld2q_f32(flowAt);
            dx = flow.val[0];
            dy = flow.val[1];
        }
        const CornerFields r0 = LoadFields(r0Row + kExpansionFields * x);
        const float32x4_t r0xy = r0.f[kExpRxy];
        if constexpr (!kPlanesChecked) {
            for (const float32x4_t v : r0.f) WatchTiny(smallest, v);
        }

        float32x4_t ayy = vbslq_f32(inside, vmulq_f32(vaddq_f32(r0.f[kExpRyy], s[kExpRyy]), half),
                                    r0.f[kExpRyy]);
        float32x4_t axx = vbslq_f32(inside, vmulq_f32(vaddq_f32(r0.f[kExpRxx], s[kExpRxx]), half),
                                    r0.f[kExpRxx]);
        float32x4_t axy = vbslq_f32(inside, vmulq_f32(vaddq_f32(r0xy, s[kExpRxy]), vdupq_n_f32(0.25f)),
                                    vmulq_f32(r0xy, half));
        const float32x4_t by = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(s[kExpRy]), inside));
        const float32x4_t bx = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(s[kExpRx]), inside));
        const float32x4_t ySum = vmlaq_f32(vmulq_f32(ayy, dy), axy, dx);
        float32x4_t ey = vmlaq_f32(ySum, vsubq_f32(r0.f[kExpRy], by), half);
        const float32x4_t xSum = vmlaq_f32(vmulq_f32(axy, dy), axx, dx);
        float32x4_t ex = vmlaq_f32(xSum, vsubq_f32(r0.f[kExpRx], bx), half);

        Watch(guard, dx);
        Watch(guard, dy);
        Watch(guard, ayy);
        Watch(guard, axx);
        Watch(guard, axy);
        Watch(guard, ey);
        Watch(guard, ex);
        if constexpr (kGroupGuard) {
            if (!GuardPassed<kPlanesChecked>(guard, smallest)) {
                MatrixRowReference(source, r0Row, flowRow, y, x, x + 4, scale + (x - x0), out);
                fit = false;
                continue;
            }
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
        StoreFields(out + kMatrixFields * x, gyy, gxy, gxx, hy, hx);
    }
    if constexpr (kGroupGuard) {
        return fit;
    } else {
        (void)fit;
        if (GuardPassed<kPlanesChecked>(guard, smallest)) {
            return true;
        }
        return MatrixRowGroups<kPlanesChecked, true>(source, r0Row, flowRow, y, x0, x1, scale, out);
    }
}

// What upflow_neon_matrix_row_trusted (matrix_neon.S) reads: the values of
// the vectors it makes once for every group, then the row's pointers and
// counts.
struct MatrixRowFrame {
    float lastX;
    float lastY;
    float row;
    uint32_t plane;      // r1's address
    int32_t rowBytes;    // of r1
    int32_t pixelBytes;  // 20
    const float* r0;     // the pixel's own fields at x0
    const float* flow;   // at x0
    const float* scale;  // of x0
    float* out;          // at x0
    int32_t x0;
    int32_t x1;
    int32_t down;  // bytes from a target's top right corner's last float to its bottom left corner
};
static_assert(offsetof(MatrixRowFrame, rowBytes) == 16 && offsetof(MatrixRowFrame, r0) == 24 &&
              offsetof(MatrixRowFrame, x0) == 40 && offsetof(MatrixRowFrame, down) == 48);

extern "C" uint32_t upflow_neon_matrix_row_trusted(const MatrixRowFrame* frame);

// A row that passed its guard promises its values: each is
// zero or a multiple of 2^-97 below 2^51 (see the guard above).
RangeFact MatrixRowNeon(const MatrixRowSource& source, const float* r0Row, const float* flowRow, int32_t y,
                        int32_t x0, int32_t x1, const float* scale, float* out) {
    // The asm's loop runs at least once: x1 - x0 >= 4.
    if (source.width < 2 || source.height < 2 || x1 - x0 < 4) {
        return MatrixRowReference(source, r0Row, flowRow, y, x0, x1, scale, out);
    }
    if (Holds(source.planes)) {
        // The whole row in one function with the guard read once after it;
        // a row that fails is made again with the guard read per group.
        constexpr int32_t kPixelBytes = static_cast<int32_t>(sizeof(float)) * kExpansionFields;
        const int32_t stepBytes = static_cast<int32_t>(sizeof(float)) * source.r1Step;
        MatrixRowFrame frame;
        frame.lastX = static_cast<float>(source.width - 1);
        frame.lastY = static_cast<float>(source.height - 1);
        frame.row = static_cast<float>(y);
        frame.plane = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source.r1));
        frame.rowBytes = stepBytes;
        frame.pixelBytes = kPixelBytes;
        frame.r0 = r0Row + kExpansionFields * x0;
        frame.flow = flowRow + 2 * x0;
        frame.scale = scale;
        frame.out = out + kMatrixFields * x0;
        frame.x0 = x0;
        frame.x1 = x1;
        frame.down = stepBytes - 2 * kPixelBytes + static_cast<int32_t>(sizeof(float));
        if (upflow_neon_matrix_row_trusted(&frame) != 0) {
            return RangeFact::kHolds;
        }
        return Checked(MatrixRowGroups<true, true>(source, r0Row, flowRow, y, x0, x1, scale, out));
    }
    return Checked(MatrixRowGroups<false, false>(source, r0Row, flowRow, y, x0, x1, scale, out));
}

}  // namespace

void FillMatrixKernelsNeon(FlowKernels& kernels) {
    kernels.matrixRow = MatrixRowNeon;
    kernels.matrixPlaneCheck = MatrixPlaneCheckNeon;
}

}  // namespace upflow
