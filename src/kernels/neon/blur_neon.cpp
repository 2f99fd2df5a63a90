// NEON twins of the blur rows (blur_template.h).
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

#include "kernels/blur_template.h"
#include "kernels/neon/range_guard.h"
#include "kernels/twin_fills.h"

namespace upflow {
namespace {

// --- Blur ------------------------------------------------------------------
//
// The loops are blur_twins' (blur_template.h); BlurOps below gives them
// NEON's steps, the widening and the three-tap loop in assembly so that every
// load and store walks its pointer on and the taps stay in registers. A
// product and the sum it goes into are one vmla, which rounds the product
// before it adds.
//
// With the caller's facts (BlurTapsBounded) a row pass of bytes and a column
// pass of its sums make only zeros and normal numbers, and nothing is checked
// (docs/kernel-exactness.md#blur). A row without them goes to the reference; a
// column pass of inputs not known to be a row pass's keeps a guard on every
// group of four (GuardedColumnNeon).

// Sixteen samples widened to floats, `blocks` times: from src to dst, both
// walking on.
inline void WidenSixteensNeon(const uint8_t* src, float* dst, int32_t blocks) {
    if (blocks < 1) return;  // the loop runs at least once
    asm volatile(
        "1:\n\t"
        "vld1.8 {d16-d17}, [%[s]]!\n\t"
        "vmovl.u8 q9, d16\n\t"
        "vmovl.u8 q10, d17\n\t"
        "vmovl.u16 q12, d18\n\t"
        "vmovl.u16 q13, d19\n\t"
        "vmovl.u16 q14, d20\n\t"
        "vmovl.u16 q15, d21\n\t"
        "vcvt.f32.u32 q12, q12\n\t"
        "vcvt.f32.u32 q13, q13\n\t"
        "vcvt.f32.u32 q14, q14\n\t"
        "vcvt.f32.u32 q15, q15\n\t"
        "vst1.32 {d24-d27}, [%[d]]!\n\t"
        "vst1.32 {d28-d31}, [%[d]]!\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b\n\t"
        : [s] "+r"(src), [d] "+r"(dst), [n] "+r"(blocks)
        :
        : "memory", "cc", "d16", "d17", "d18", "d19", "d20", "d21", "d24", "d25", "d26", "d27", "d28", "d29",
          "d30", "d31");
}

inline void WidenEightNeon(const uint8_t* src, float* dst) {
    const uint16x8_t wide = vmovl_u8(vld1_u8(src));
    vst1q_f32(dst, vcvtq_f32_u32(vmovl_u16(vget_low_u16(wide))));
    vst1q_f32(dst + 4, vcvtq_f32_u32(vmovl_u16(vget_high_u16(wide))));
}

// `octets` groups of eight outputs of the three-tap pass from a positive
// first tap: out = in0 * t0 + in1 * t1 + in2 * t2 per lane, in that order,
// with t0, t1 in the lanes of t01 and t2 in lane 0 of t2. The pointers walk
// on with the loads and stores.
inline void ThreeTapOctetsNeon(const float* in0, const float* in1, const float* in2, float32x2_t t01,
                               float32x2_t t2, int32_t octets, float* out) {
    if (octets < 1) return;  // the loop runs at least once
    asm volatile(
        "1:\n\t"
        "vld1.32 {d16-d19}, [%[in0]]!\n\t"
        "vld1.32 {d20-d23}, [%[in1]]!\n\t"
        "vld1.32 {d24-d27}, [%[in2]]!\n\t"
        "vmul.f32 q14, q8, %P[t01][0]\n\t"
        "vmul.f32 q15, q9, %P[t01][0]\n\t"
        "vmla.f32 q14, q10, %P[t01][1]\n\t"
        "vmla.f32 q15, q11, %P[t01][1]\n\t"
        "vmla.f32 q14, q12, %P[t2][0]\n\t"
        "vmla.f32 q15, q13, %P[t2][0]\n\t"
        "vst1.32 {d28-d31}, [%[out]]!\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b\n\t"
        : [in0] "+r"(in0), [in1] "+r"(in1), [in2] "+r"(in2), [out] "+r"(out), [n] "+r"(octets)
        : [t01] "t"(t01), [t2] "t"(t2)
        : "memory", "cc", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27",
          "d28", "d29", "d30", "d31");
}

// Blur column pass of inputs not known to be a row pass's: arbitrary floats,
// so each group of four is guarded: inputs zero or in [2^-40, 2^60) and taps
// in range make every product a multiple of 2^-126 below 2^101 and every sum
// of at most 31 of them finite. A group that fails is summed by the
// reference.
__attribute__((noinline)) void GuardedColumnNeon(const float* const* rows, const float* taps, int32_t tapCount,
                                                 int32_t width, float* out) {
    if (!TapsInRange(taps, tapCount)) {
        BlurColumnReference(rows, taps, tapCount, width, RangeFact::kUnknown, out);
        return;
    }
    int32_t x = 0;
    const float32x2_t t01 = tapCount == 3 ? vld1_f32(taps) : vdup_n_f32(0.0f);
    const float32x2_t t2 = vdup_n_f32(tapCount == 3 ? taps[2] : 0.0f);
    for (; x + 4 <= width; x += 4) {
        RangeGuard guard = StartGuard();
        float32x4_t sum = vdupq_n_f32(0.0f);
        if (tapCount == 3) {
            // The three-tap kernel of the levels the boxes reach, taps held
            // in registers.
            const float32x4_t v0 = vld1q_f32(rows[0] + x);
            const float32x4_t v1 = vld1q_f32(rows[1] + x);
            const float32x4_t v2 = vld1q_f32(rows[2] + x);
            Watch(guard, v0);
            Watch(guard, v1);
            Watch(guard, v2);
            sum = vaddq_f32(sum, vmulq_lane_f32(v0, t01, 0));
            sum = vaddq_f32(sum, vmulq_lane_f32(v1, t01, 1));
            sum = vaddq_f32(sum, vmulq_lane_f32(v2, t2, 0));
        } else {
            for (int32_t j = 0; j < tapCount; ++j) {
                const float32x4_t v = vld1q_f32(rows[j] + x);
                Watch(guard, v);
                sum = vaddq_f32(sum, vmulq_n_f32(v, taps[j]));
            }
        }
        if (InRange(guard, MagnitudeOfPowerOfTwo(-40), MagnitudeOfPowerOfTwo(60))) {
            vst1q_f32(out + x, sum);
            continue;
        }
        for (int32_t i = x; i < x + 4; ++i) {
            out[i] = BlurSum(taps, tapCount, [&](int32_t j) { return rows[j][i]; });
        }
    }
    for (; x < width; ++x) {
        out[x] = BlurSum(taps, tapCount, [&](int32_t j) { return rows[j][x]; });
    }
}

struct BlurOps {
    static constexpr bool kNeedsBound = true;
    using Octet = float32x4x2_t;
    using Tap = float32x2_t;  // the tap in both lanes
    static Tap TapOf(const float* p) { return vld1_dup_f32(p); }
    static Octet LoadOctet(const float* p) { return Octet{{vld1q_f32(p), vld1q_f32(p + 4)}}; }
    static void StoreOctet(float* p, Octet v) {
        vst1q_f32(p, v.val[0]);
        vst1q_f32(p + 4, v.val[1]);
    }
    static Octet ZeroOctet() { return Octet{{vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)}}; }
    static Octet Times(Octet v, Tap t) {
        return Octet{{vmulq_lane_f32(v.val[0], t, 0), vmulq_lane_f32(v.val[1], t, 0)}};
    }
    static Octet PlusTimes(Octet acc, Octet v, Tap t) {
        return Octet{{vmlaq_lane_f32(acc.val[0], v.val[0], t, 0), vmlaq_lane_f32(acc.val[1], v.val[1], t, 0)}};
    }
    // Sixteen at a time, then the last sixteen or eight again.
    static void WidenRow(const uint8_t* src, int32_t width, float* centre) {
        const uint32_t w = static_cast<uint32_t>(width);
        if (w >= 16) {
            WidenSixteensNeon(src, centre, static_cast<int32_t>(w / 16));
            const uint32_t rest = w & 15;
            if (rest > 8) {
                WidenSixteensNeon(src + (w - 16), centre + (w - 16), 1);
            } else if (rest > 0) {
                WidenEightNeon(src + (w - 8), centre + (w - 8));
            }
        } else {
            WidenEightNeon(src, centre);
            WidenEightNeon(src + (w - 8), centre + (w - 8));
        }
    }
    // Every whole group of eight, then the last eight again if the width
    // leaves a part of a group. (Sixteen at a time saves a loop branch per
    // sixteen but costs a longer tail; on the boxes' rows it comes out even
    // or worse.)
    static void ThreeTaps(const float* in0, const float* in1, const float* in2, const float* taps, int32_t width,
                          float* out) {
        const float32x2_t t01 = vld1_f32(taps);
        const float32x2_t t2 = vld1_dup_f32(taps + 2);
        const uint32_t w = static_cast<uint32_t>(width);
        ThreeTapOctetsNeon(in0, in1, in2, t01, t2, static_cast<int32_t>(w / 8), out);
        if ((w & 7) != 0) {
            const uint32_t last = w - 8;
            ThreeTapOctetsNeon(in0 + last, in1 + last, in2 + last, t01, t2, 1, out + last);
        }
    }
    static void UnknownColumn(const float* const* rows, const float* taps, int32_t count, int32_t width,
                              float* out) {
        GuardedColumnNeon(rows, taps, count, width, out);
    }
};

}  // namespace

void FillBlurKernelsNeon(FlowKernels& kernels) {
    kernels.blurRow = blur_twins::BlurRow<BlurOps>;
    kernels.blurColumn = blur_twins::BlurColumn<BlurOps>;
}

}  // namespace upflow
