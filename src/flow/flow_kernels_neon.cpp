// NEON twins of the flow's row kernels (32-bit ARM).
//
// ARMv7 NEON float arithmetic rounds to nearest like the VFP unit, but it
// flushes subnormal inputs and results to zero and answers every NaN with the
// default NaN. A twin therefore runs a lane group in NEON only when a guard
// shows that no subnormal can arise in it and that no NaN or infinity is in
// play; otherwise the group (or the row) is computed by the reference. Each
// guard rests on the same fact: a float of magnitude 2^e or more is a
// multiple of 2^(e - 23), sums keep the common multiple, products multiply
// them, and a non-zero multiple of 2^-126 is a normal number. So a range check
// on the inputs bounds every intermediate away from the subnormals.
//
// Lanes hold neighbouring pixels (or, in the flow solve, one pixel of four
// neighbouring rows); each lane does the reference's operations in the
// reference's order, with separate multiplies and adds. There are no double
// lanes on ARMv7: the double-precision steps run on the VFP unit, per pixel,
// in their order.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "flow/blur_kernels_simd.h"
#include "flow/flow_kernels.h"
#include "flow/flow_kernels_simd.h"
#include "flow/flow_update.h"
#include "flow/gaussian_blur.h"
#include "flow/polynomial_expansion.h"

namespace upflow {
namespace {

// Magnitude of 2^e as the float's bits shifted left by one (sign dropped).
constexpr uint32_t MagnitudeOfPowerOfTwo(int e) {
    return static_cast<uint32_t>(e + 127) << 24;
}

// Watches the values of a lane group: whether each is zero or has a
// magnitude in [2^low, 2^high). Subnormals, tiny normals, huge values,
// infinities and NaNs all fail.
struct RangeGuard {
    uint32x4_t smallest;  // of magnitude - 1: a zero wraps to the top
    uint32x4_t largest;   // of magnitude
};

inline RangeGuard StartGuard() {
    return RangeGuard{vdupq_n_u32(0xFFFFFFFFu), vdupq_n_u32(0)};
}

inline void Watch(RangeGuard& guard, float32x4_t v) {
    const uint32x4_t magnitude = vshlq_n_u32(vreinterpretq_u32_f32(v), 1);
    guard.smallest = vminq_u32(guard.smallest, vsubq_u32(magnitude, vdupq_n_u32(1)));
    guard.largest = vmaxq_u32(guard.largest, magnitude);
}

inline bool InRange(const RangeGuard& guard, uint32_t low, uint32_t high) {
    const uint32x4_t ok = vandq_u32(vcgeq_u32(guard.smallest, vdupq_n_u32(low - 1)),
                                    vcltq_u32(guard.largest, vdupq_n_u32(high)));
    const uint32x2_t folded = vpmin_u32(vget_low_u32(ok), vget_high_u32(ok));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
}

// Scalar form of the same test.
inline bool ValueInRange(float v, uint32_t low, uint32_t high) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint32_t magnitude = bits << 1;
    return magnitude == 0 || (magnitude >= low && magnitude < high);
}

// Blur taps: zero or of a magnitude in [2^-40, 2^41). Each is then a
// multiple of 2^-63.
inline bool TapsInRange(const float* taps, int32_t count) {
    for (int32_t j = 0; j < count; ++j) {
        if (!ValueInRange(taps[j], MagnitudeOfPowerOfTwo(-40), MagnitudeOfPowerOfTwo(41))) {
            return false;
        }
    }
    return true;
}

// --- Blur ------------------------------------------------------------------
//
// The loops are blur_twins' (blur_kernels_simd.h); BlurOps below gives them
// NEON's steps, the widening and the three-tap loop in assembly so that every
// load and store walks its pointer on and the taps stay in registers. A
// product and the sum it goes into are one vmla, which rounds the product
// before it adds.
//
// The caller's facts (BlurTapsBounded in flow_kernels.h) rule out subnormals
// and infinities: a row pass of bytes by bounded taps and a column pass of its
// sums by bounded taps make only zeros and normal numbers, so with those
// facts nothing is checked. A row without them goes to the reference; a
// column pass of inputs not known to be a row pass's keeps a guard on every
// group of four (GuardedColumnNeon).

// Sixteen samples widened to floats, `blocks` times: from src to dst, both
// walking on.
inline void WidenSixteensNeon(const uint8_t* src, float* dst, int32_t blocks) {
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
        BlurColumnReference(rows, taps, tapCount, width, false, out);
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

// The weights of the expansion in d registers, two to a register, so that
// the multiplies take them by lane: pair p of a table holds offsets 2p + 1
// and 2p + 2 (pair 2 holds 5 and 0).
struct WeightPairs {
    float32x2_t g[3];
    float32x2_t xg[3];
    float32x2_t xxg[3];
};

inline WeightPairs PairWeights(const ExpansionConstants& k) {
    WeightPairs w;
    const float* tables[3] = {k.g, k.xg, k.xxg};
    float32x2_t* pairs[3] = {w.g, w.xg, w.xxg};
    for (int32_t t = 0; t < 3; ++t) {
        const float* v = tables[t];
        const float lanes[6] = {v[1], v[2], v[3], v[4], v[5], v[0]};
        for (int32_t p = 0; p < 3; ++p) {
            pairs[t][p] = vld1_f32(lanes + 2 * p);
        }
    }
    return w;
}

// Multiplies by weight `i` (1..5, or 0 as 6) of a table.
template <int i>
inline float32x4_t ByWeight(float32x4_t v, const float32x2_t pairs[3]) {
    constexpr int slot = i == 0 ? 5 : i - 1;
    return vmulq_lane_f32(v, pairs[slot / 2], slot % 2);
}

// acc + v times weight `i`: vmla rounds the product before it adds, so this
// is ByWeight and an add in one instruction, with the same bits.
template <int i>
inline float32x4_t ByWeightAdd(float32x4_t acc, float32x4_t v, const float32x2_t pairs[3]) {
    constexpr int slot = i == 0 ? 5 : i - 1;
    return vmlaq_lane_f32(acc, v, pairs[slot / 2], slot % 2);
}

// Whether the expansion row takes a source (see FlowOps): every value zero or
// of a magnitude in [2^-27, 2^40).
bool ExpansionSourceFitsNeon(const float* data, int32_t step, int32_t width, int32_t height) {
    constexpr uint32_t low = MagnitudeOfPowerOfTwo(-27);
    constexpr uint32_t high = MagnitudeOfPowerOfTwo(40);
    RangeGuard guard = StartGuard();
    for (int32_t y = 0; y < height; ++y) {
        const float* row = data + static_cast<ptrdiff_t>(y) * step;
        int32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            Watch(guard, vld1q_f32(row + x));
        }
        for (; x < width; ++x) {
            if (!ValueInRange(row[x], low, high)) return false;
        }
    }
    return InRange(guard, low, high);
}

// The parts of `groups` groups of four columns from column x on (see
// flow_twins::ExpansionRow), laid down column after column, 28 floats each,
// from `parts`: the moments' loads walk up (q[x + i]) and down (q[x - i]) one
// column at a time, each part is made in one of q8-q11, and every four parts
// go to their four columns with lane stores. `weights` are the six d
// registers of WeightPairs' g and xg: (g1, g2), (g3, g4), (g5, g0), (xg1, xg2),
// (xg3, xg4), (xg5, 0). Per lane, each part is the reference's sum,
// difference or product, in its order.
void ExpansionPartsNeon(const float* q0, const float* q1, const float* q2, int32_t x, int32_t groups,
                        const float32x2_t* weights, float* parts) {
    const float* up0 = q0 + x;
    const float* up1 = q1 + x;
    const float* up2 = q2 + x;
    const float* down0 = q0 + x - 1;
    const float* down1 = q1 + x - 1;
    const float* down2 = q2 + x - 1;
    constexpr int32_t kColumnBytes = 4 * flow_twins::kExpansionParts;
    const int32_t four = 4;
    const int32_t minusFour = -4;
    const int32_t column = kColumnBytes;
    const int32_t back = 16 - 3 * kColumnBytes;
    static_assert(flow_twins::kExpansionParts == 28 && kExpansionRadius == 5);
    // P, Q, A1, B1, A2, B2 of the next offset: q0, q1, q2 at x + i and x - i.
#define UPFLOW_LOAD_OFFSET                             \
    "vld1.32 {d24-d25}, [%[up0]], %[four]\n\t"         \
    "vld1.32 {d26-d27}, [%[down0]], %[minusFour]\n\t"  \
    "vld1.32 {d28-d29}, [%[up1]], %[four]\n\t"         \
    "vld1.32 {d30-d31}, [%[down1]], %[minusFour]\n\t"  \
    "vld1.32 {d12-d13}, [%[up2]], %[four]\n\t"         \
    "vld1.32 {d14-d15}, [%[down2]], %[minusFour]\n\t"
    // The parts of an offset, into a register each, with the weight's lane.
#define UPFLOW_T(q) "vadd.f32 " q ", q12, q13\n\t"
#define UPFLOW_D0(q, w) "vsub.f32 " q ", q12, q13\n\t" "vmul.f32 " q ", " q ", " w "\n\t"
#define UPFLOW_S1(q, w) "vadd.f32 " q ", q14, q15\n\t" "vmul.f32 " q ", " q ", " w "\n\t"
#define UPFLOW_D1(q, w) "vsub.f32 " q ", q14, q15\n\t" "vmul.f32 " q ", " q ", " w "\n\t"
#define UPFLOW_S2(q, w) "vadd.f32 " q ", q6, q7\n\t" "vmul.f32 " q ", " q ", " w "\n\t"
    // q8-q11 hold four parts: lane c to column c.
#define UPFLOW_STORE_FOUR                                               \
    "vst4.32 {d16[0], d18[0], d20[0], d22[0]}, [%[parts]], %[column]\n\t" \
    "vst4.32 {d16[1], d18[1], d20[1], d22[1]}, [%[parts]], %[column]\n\t" \
    "vst4.32 {d17[0], d19[0], d21[0], d23[0]}, [%[parts]], %[column]\n\t" \
    "vst4.32 {d17[1], d19[1], d21[1], d23[1]}, [%[parts]], %[back]\n\t"
    asm volatile(
        "vldmia %[weights], {d0-d5}\n\t"
        "1:\n\t"
        // The centre: q0, q1, q2 at x, times g0.
        "vld1.32 {d16-d17}, [%[up0]], %[four]\n\t"
        "vld1.32 {d18-d19}, [%[up1]], %[four]\n\t"
        "vld1.32 {d20-d21}, [%[up2]], %[four]\n\t"
        "vmul.f32 q8, q8, d2[1]\n\t"
        "vmul.f32 q9, q9, d2[1]\n\t"
        "vmul.f32 q10, q10, d2[1]\n\t"
        // Offsets 1 to 5: t, (P - Q) xg, (A1 + B1) g, (A1 - B1) xg, (A2 + B2) g.
        UPFLOW_LOAD_OFFSET UPFLOW_T("q11") UPFLOW_STORE_FOUR
        UPFLOW_D0("q8", "d3[0]") UPFLOW_S1("q9", "d0[0]") UPFLOW_D1("q10", "d3[0]") UPFLOW_S2("q11", "d0[0]")
        UPFLOW_STORE_FOUR
        UPFLOW_LOAD_OFFSET UPFLOW_T("q8") UPFLOW_D0("q9", "d3[1]") UPFLOW_S1("q10", "d0[1]")
        UPFLOW_D1("q11", "d3[1]") UPFLOW_STORE_FOUR UPFLOW_S2("q8", "d0[1]")
        UPFLOW_LOAD_OFFSET UPFLOW_T("q9") UPFLOW_D0("q10", "d4[0]") UPFLOW_S1("q11", "d1[0]") UPFLOW_STORE_FOUR
        UPFLOW_D1("q8", "d4[0]") UPFLOW_S2("q9", "d1[0]")
        UPFLOW_LOAD_OFFSET UPFLOW_T("q10") UPFLOW_D0("q11", "d4[1]") UPFLOW_STORE_FOUR
        UPFLOW_S1("q8", "d1[1]") UPFLOW_D1("q9", "d4[1]") UPFLOW_S2("q10", "d1[1]")
        UPFLOW_LOAD_OFFSET UPFLOW_T("q11") UPFLOW_STORE_FOUR
        UPFLOW_D0("q8", "d5[0]") UPFLOW_S1("q9", "d2[0]") UPFLOW_D1("q10", "d5[0]") UPFLOW_S2("q11", "d2[0]")
        UPFLOW_STORE_FOUR
        // The walks to the next group's columns; its parts start four columns on.
        "sub %[up0], %[up0], #8\n\t"
        "sub %[up1], %[up1], #8\n\t"
        "sub %[up2], %[up2], #8\n\t"
        "add %[down0], %[down0], #36\n\t"
        "add %[down1], %[down1], #36\n\t"
        "add %[down2], %[down2], #36\n\t"
        "add %[parts], %[parts], #336\n\t"
        "subs %[groups], %[groups], #1\n\t"
        "bne 1b\n\t"
        : [up0] "+r"(up0), [up1] "+r"(up1), [up2] "+r"(up2), [down0] "+r"(down0), [down1] "+r"(down1),
          [down2] "+r"(down2), [parts] "+r"(parts), [groups] "+r"(groups)
        : [weights] "r"(weights), [four] "r"(four), [minusFour] "r"(minusFour), [column] "r"(column),
          [back] "r"(back)
        : "memory", "cc", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
          "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
          "d29", "d30", "d31");
#undef UPFLOW_LOAD_OFFSET
#undef UPFLOW_T
#undef UPFLOW_D0
#undef UPFLOW_S1
#undef UPFLOW_D1
#undef UPFLOW_S2
#undef UPFLOW_STORE_FOUR
}

// The double accumulators and coefficients of `count` pixels from their parts,
// 28 floats per pixel laid down one pixel after the other (the order of
// flow_twins::ExpansionCoefficientsOf: the three centre products, then per
// offset i the sum t, and the terms of b2, b3, b6 and b5). Written out for the
// VFP unit, where every double step is one instruction in the reference's
// order: a pixel's 28 parts come in one load into s0-s27, each is widened
// straight from its register, and the tables stay in d22-d31. vmla.f64 rounds
// its product before it adds, as the reference's separate steps do.
void ExpansionColumnPixels(const float* parts, int32_t count, const flow_twins::ExpansionDoubles& kd,
                           float* out) {
    static_assert(flow_twins::kExpansionParts == 28 && kExpansionRadius == 5);
    const double table[14] = {kd.g[1],   kd.g[2],   kd.g[3],   kd.g[4],   kd.g[5],   kd.xxg[1], kd.xxg[2],
                              kd.xxg[3], kd.xxg[4], kd.xxg[5], kd.ig11,   kd.ig03,   kd.ig33,   kd.ig55};
    const double* inverse = table + 10;
    // Per offset k = 0..4: b2 += s(4+5k), b3 += s(5+5k), b6 += s(6+5k), b5 += s(7+5k).
#define UPFLOW_EXPANSION_TERMS(a, b, c, d)         \
    "vcvt.f64.f32 d20, s" #a "\n\t"               \
    "vcvt.f64.f32 d21, s" #b "\n\t"               \
    "vadd.f64 d16, d16, d20\n\t"                  \
    "vadd.f64 d18, d18, d21\n\t"                  \
    "vcvt.f64.f32 d20, s" #c "\n\t"               \
    "vcvt.f64.f32 d21, s" #d "\n\t"               \
    "vadd.f64 d17, d17, d20\n\t"                  \
    "vadd.f64 d19, d19, d21\n\t"
    asm volatile(
        "vldmia %[table], {d22-d31}\n\t"  // g1..g5, xxg1..xxg5
        "1:\n\t"
        "vldmia %[parts]!, {s0-s27}\n\t"
        "vmov.i64 q7, #0\n\t"  // d15: b4 = 0 (d14 is set next)
        "vcvt.f64.f32 d16, s3\n\t"  // t1 .. t5
        "vcvt.f64.f32 d17, s8\n\t"
        "vcvt.f64.f32 d18, s13\n\t"
        "vcvt.f64.f32 d19, s18\n\t"
        "vcvt.f64.f32 d20, s23\n\t"
        "vcvt.f64.f32 d14, s0\n\t"  // b1 = the centre's product
        "vmla.f64 d14, d16, d22\n\t"  // b1 += t g, b4 += t xxg
        "vmla.f64 d15, d16, d27\n\t"
        "vmla.f64 d14, d17, d23\n\t"
        "vmla.f64 d15, d17, d28\n\t"
        "vmla.f64 d14, d18, d24\n\t"
        "vmla.f64 d15, d18, d29\n\t"
        "vmla.f64 d14, d19, d25\n\t"
        "vmla.f64 d15, d19, d30\n\t"
        "vmla.f64 d14, d20, d26\n\t"
        "vmla.f64 d15, d20, d31\n\t"
        "vmov.i64 q8, #0\n\t"  // b2 (d16) = b6 (d17) = 0
        "vcvt.f64.f32 d18, s1\n\t"  // b3
        "vcvt.f64.f32 d19, s2\n\t"  // b5
        UPFLOW_EXPANSION_TERMS(4, 5, 6, 7)
        UPFLOW_EXPANSION_TERMS(9, 10, 11, 12)
        UPFLOW_EXPANSION_TERMS(14, 15, 16, 17)
        UPFLOW_EXPANSION_TERMS(19, 20, 21, 22)
        UPFLOW_EXPANSION_TERMS(24, 25, 26, 27)
        "vldmia %[inverse], {d0-d3}\n\t"  // ig11, ig03, ig33, ig55
        "vmul.f64 d18, d18, d0\n\t"  // ry = b3 ig11
        "vmul.f64 d16, d16, d0\n\t"  // rx = b2 ig11
        "vmul.f64 d14, d14, d1\n\t"  // b1 ig03
        "vmul.f64 d17, d17, d3\n\t"  // rxy = b6 ig55
        "vmov.f64 d20, d14\n\t"
        "vmla.f64 d20, d19, d2\n\t"  // ryy = b1 ig03 + b5 ig33
        "vmla.f64 d14, d15, d2\n\t"  // rxx = b1 ig03 + b4 ig33
        "vcvt.f32.f64 s8, d18\n\t"
        "vcvt.f32.f64 s9, d16\n\t"
        "vcvt.f32.f64 s10, d20\n\t"
        "vcvt.f32.f64 s11, d14\n\t"
        "vcvt.f32.f64 s12, d17\n\t"
        "vstmia %[out]!, {s8-s12}\n\t"
        "subs %[count], %[count], #1\n\t"
        "bne 1b\n\t"
        : [parts] "+r"(parts), [out] "+r"(out), [count] "+r"(count)
        : [table] "r"(table), [inverse] "r"(inverse)
        : "memory", "cc", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12",
          "d13", "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26",
          "d27", "d28", "d29", "d30", "d31");
#undef UPFLOW_EXPANSION_TERMS
}

// Resampling rows, four destination pixels per group (flow_twins::ResizeRow
// and ResizeFlowRow).
//
// Columns. A resampling's upper column is the lower one plus one except where
// it is held at the last source column, which happens only at the end of a
// row. The gather reads both columns of a lane in one load per source row, so
// the lanes take the pixels before that last held stretch, once a scan of the
// row's columns has shown that every one of them has neighbouring columns
// (its pair then lies inside the source row); the reference does the held
// stretch, and the whole row when the scan fails. The same scan checks the
// weights: zero or in [2^-24, 1].
//
// Grey rows. Only the weights are checked (a in the scan, b here): normal or
// zero and at most 1. The source values need no check, because the grey
// level cannot tell NEON's value from the reference's. NEON reads a subnormal
// as zero and flushes a subnormal result, a change of less than 2^-126. A
// product by a weight of at most 1 never grows a change; a sum either gives
// the other operand unchanged in both units (one of at least 2^-100, whose
// half ulp exceeds 2^-126) or stays below 2^-99 in both. So a pixel's two
// sums (right and left), and their weighted terms, differ between the units
// only where both are below 2^-99; the value is then the other term in both
// (when that is at least 2^-70, whose half ulp exceeds 2^-99) or below 1 in
// both, whose grey level is 0. Infinities are never flushed, a NaN stays a
// NaN in both (its payload may differ), and the grey level of any NaN is 0.
//
// Flow rows. The output is the value itself, so nothing may be subnormal and
// no NaN may come in (NEON would pass on its default NaN). By the multiples
// argument at the top of this file: a weight a zero or in [2^-24, 1] is a
// multiple of 2^-47, and so is 1 - a; b and 1 - b are multiples of 2^-gb and
// the factor of 2^-gf, both read off their bits; a source value zero or of a
// magnitude of at least 2^-s is a multiple of 2^-(s + 23). Every product and
// sum of a lane, up to the bilinear value, is then a multiple of
// 2^-(47 + gb + s + 23), and the output of 2^-(47 + gb + s + 23 + gf); with
// s = 56 - gb - max(gf, 0) neither exponent exceeds 126, so nothing non-zero
// is subnormal. Source values below 2^64 (which also keeps NaN and infinity
// out) and a factor below 2^60 keep every value finite. The source values
// checked are both rows over every column a lane reads, once per row.
constexpr uint32_t kLeastWeightBits = 0x33800000u;  // 2^-24
constexpr uint32_t kOneBits = 0x3F800000u;          // 1.0

inline uint32_t BitsOf(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// A weight the lanes take: +0 or in [2^-24, 1].
inline bool WeightFits(float w) {
    const uint32_t bits = BitsOf(w);
    return bits == 0 || (bits >= kLeastWeightBits && bits <= kOneBits);
}

struct ColumnScan {
    int32_t lanes;  // the pixels the lanes take, 0 for none
    int32_t leastLower;
    int32_t mostLower;
};

inline ColumnScan ScanColumns(const ResampleColumns& columns, int32_t count) {
    const int32_t* lower = columns.lower;
    const int32_t* upper = columns.upper;
    const float* weight = columns.weight;
    int32_t n = count;
    while (n > 0 && static_cast<uint32_t>(upper[n - 1]) - static_cast<uint32_t>(lower[n - 1]) != 1u) --n;
    if (n < 4) return ColumnScan{0, 0, 0};
    const uint32x4_t one = vdupq_n_u32(1);
    uint32x4_t apart = vdupq_n_u32(0);              // ORs of (upper - lower) ^ 1
    uint32x4_t smallest = vdupq_n_u32(0xFFFFFFFFu);  // of a weight's bits - 1: a zero wraps to the top
    uint32x4_t largest = vdupq_n_u32(0);
    int32x4_t least = vdupq_n_s32(INT32_MAX);
    int32x4_t most = vdupq_n_s32(INT32_MIN);
    auto scan = [&](int32x4_t lo, int32x4_t up, float32x4_t weights) __attribute__((always_inline)) {
        const uint32x4_t w = vreinterpretq_u32_f32(weights);
        apart = vorrq_u32(apart, veorq_u32(vreinterpretq_u32_s32(vsubq_s32(up, lo)), one));
        smallest = vminq_u32(smallest, vsubq_u32(w, one));
        largest = vmaxq_u32(largest, w);
        least = vminq_s32(least, lo);
        most = vmaxq_s32(most, lo);
    };
    auto scanFour = [&](int32_t i) __attribute__((always_inline)) {
        scan(vld1q_s32(lower + i), vld1q_s32(upper + i), vld1q_f32(weight + i));
    };
    // Eight at a time (a two-register load, whose lanes need no order here)
    // after the last four and the four before them that the eights leave.
    const int32_t eights = n / 8 * 8;
    scanFour(n - 4);
    if (eights + 4 < n) scanFour(eights);
    for (int32_t i = 0; i < eights; i += 8) {
        const int32x4x2_t lo = vld2q_s32(lower + i);
        const int32x4x2_t up = vld2q_s32(upper + i);
        const float32x4x2_t w = vld2q_f32(weight + i);
        scan(lo.val[0], up.val[0], w.val[0]);
        scan(lo.val[1], up.val[1], w.val[1]);
    }
    const uint32x2_t apartHalves = vorr_u32(vget_low_u32(apart), vget_high_u32(apart));
    const uint32x2_t smallestHalves = vpmin_u32(vget_low_u32(smallest), vget_high_u32(smallest));
    const uint32x2_t largestHalves = vpmax_u32(vget_low_u32(largest), vget_high_u32(largest));
    const int32x2_t leastHalves = vpmin_s32(vget_low_s32(least), vget_high_s32(least));
    const int32x2_t mostHalves = vpmax_s32(vget_low_s32(most), vget_high_s32(most));
    const bool fits = (vget_lane_u32(apartHalves, 0) | vget_lane_u32(apartHalves, 1)) == 0 &&
                      vget_lane_u32(vpmin_u32(smallestHalves, smallestHalves), 0) >= kLeastWeightBits - 1 &&
                      vget_lane_u32(vpmax_u32(largestHalves, largestHalves), 0) <= kOneBits;
    if (!fits) return ColumnScan{0, 0, 0};
    return ColumnScan{n, vget_lane_s32(vpmin_s32(leastHalves, leastHalves), 0),
                      vget_lane_s32(vpmax_s32(mostHalves, mostHalves), 0)};
}

// Of a non-zero normal float, the e for which it is an odd multiple of 2^-e.
inline int32_t GrainOf(float v) {
    const uint32_t bits = BitsOf(v);
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFFu);
    const uint32_t significand = (bits & 0x7FFFFFu) | 0x800000u;
    return 150 - exponent - __builtin_ctz(significand);
}

inline bool NormalOrZero(float v) {
    const uint32_t magnitude = BitsOf(v) << 1;
    return magnitude == 0 || (magnitude >= MagnitudeOfPowerOfTwo(-126) && magnitude < MagnitudeOfPowerOfTwo(128));
}

// The least magnitude, as a power of two, that the flow row's source values
// may have besides zero (see above); 64 or more when no source fits.
inline int32_t FlowSourceFloor(float b, float factor) {
    if (!(b >= 0.0f && b <= 1.0f) || !NormalOrZero(b) || !NormalOrZero(factor) || !(std::fabs(factor) < 0x1p60f)) {
        return 64;
    }
    const float oneMinusB = 1.0f - b;
    int32_t gb = 0;
    if (b != 0.0f) gb = GrainOf(b);
    if (oneMinusB != 0.0f && GrainOf(oneMinusB) > gb) gb = GrainOf(oneMinusB);
    const int32_t gf = factor != 0.0f && GrainOf(factor) > 0 ? GrainOf(factor) : 0;
    return gb + gf - 56;
}

struct ResampleOps {
    using Vector = float32x4_t;
    static constexpr int32_t kLanes = 4;
    static Vector Load(const float* p) { return vld1q_f32(p); }
    static void Store(float* p, Vector v) { vst1q_f32(p, v); }
    static Vector Set1(float f) { return vdupq_n_f32(f); }
    static Vector Sub(Vector a, Vector b) { return vsubq_f32(a, b); }
    static Vector Mul(Vector a, Vector b) { return vmulq_f32(a, b); }
    // vmla rounds the product before it adds.
    static Vector MulAdd(Vector acc, Vector x, Vector y) { return vmlaq_f32(acc, x, y); }

    static int32_t GreyRowLanes(const float*, const float*, float b, const ResampleColumns& columns, int32_t count) {
        return WeightFits(b) ? ScanColumns(columns, count).lanes : 0;
    }

    static int32_t FlowRowLanes(const float* row0, const float* row1, float b, const ResampleColumns& columns,
                                int32_t count, float factor) {
        const int32_t floor = FlowSourceFloor(b, factor);
        if (floor >= 64) return 0;
        const ColumnScan scan = ScanColumns(columns, count);
        if (scan.lanes == 0) return 0;
        // Both components of the columns leastLower .. mostLower + 1.
        const int32_t begin = 2 * scan.leastLower;
        const int32_t end = 2 * scan.mostLower + 4;
        RangeGuard guard = StartGuard();
        auto watchFour = [&](int32_t i) __attribute__((always_inline)) {
            Watch(guard, vld1q_f32(row0 + i));
            Watch(guard, vld1q_f32(row1 + i));
        };
        // As the column scan: eight at a time after the last fours.
        const int32_t eights = begin + (end - begin) / 8 * 8;
        watchFour(end - 4);
        if (eights + 4 < end) watchFour(eights);
        for (int32_t i = begin; i < eights; i += 8) {
            const float32x4x2_t top = vld2q_f32(row0 + i);
            const float32x4x2_t bottom = vld2q_f32(row1 + i);
            Watch(guard, top.val[0]);
            Watch(guard, top.val[1]);
            Watch(guard, bottom.val[0]);
            Watch(guard, bottom.val[1]);
        }
        return InRange(guard, MagnitudeOfPowerOfTwo(floor), MagnitudeOfPowerOfTwo(64)) ? scan.lanes : 0;
    }

    // The pair of each lane's columns, row 0's into q8 (lower) and q9
    // (upper), row 1's into q10 and q11: per pixel its lower column, its
    // address, and one load per row, the first of which steps on to row 1.
    // The rows are not written while a kernel runs, so the loads need not be
    // ordered against the kernel's stores.
    static void GatherGrey(const float* row0, const float* row1, const int32_t* lo, const int32_t*, Vector p[4]) {
        register float32x4_t lower0 asm("q8");
        register float32x4_t upper0 asm("q9");
        register float32x4_t lower1 asm("q10");
        register float32x4_t upper1 asm("q11");
        const int32_t down = static_cast<int32_t>(reinterpret_cast<intptr_t>(row1) - reinterpret_cast<intptr_t>(row0));
        int32_t c0;
        int32_t c1;
        const float* a0;
        const float* a1;
        asm("ldr %[c0], [%[lo]]\n\t"
            "ldr %[c1], [%[lo], #4]\n\t"
            "add %[a0], %[row0], %[c0], lsl #2\n\t"
            "add %[a1], %[row0], %[c1], lsl #2\n\t"
            "vld2.32 {d16[0], d18[0]}, [%[a0]], %[down]\n\t"
            "vld2.32 {d16[1], d18[1]}, [%[a1]], %[down]\n\t"
            "ldr %[c0], [%[lo], #8]\n\t"
            "ldr %[c1], [%[lo], #12]\n\t"
            "vld2.32 {d20[0], d22[0]}, [%[a0]]\n\t"
            "vld2.32 {d20[1], d22[1]}, [%[a1]]\n\t"
            "add %[a0], %[row0], %[c0], lsl #2\n\t"
            "add %[a1], %[row0], %[c1], lsl #2\n\t"
            "vld2.32 {d17[0], d19[0]}, [%[a0]], %[down]\n\t"
            "vld2.32 {d17[1], d19[1]}, [%[a1]], %[down]\n\t"
            "vld2.32 {d21[0], d23[0]}, [%[a0]]\n\t"
            "vld2.32 {d21[1], d23[1]}, [%[a1]]"
            : "=w"(lower0), "=w"(upper0), "=w"(lower1), "=w"(upper1), [c0] "=&r"(c0), [c1] "=&r"(c1),
              [a0] "=&r"(a0), [a1] "=&r"(a1)
            : [lo] "r"(lo), [row0] "r"(row0), [down] "r"(down), "m"(*reinterpret_cast<const int32_t(*)[4]>(lo)));
        p[0] = lower0;
        p[1] = upper0;
        p[2] = lower1;
        p[3] = upper1;
    }

    // GreyLevelOf: the cut of a value of at least 2^31 (or infinite) is held
    // at 2^31, a multiple of 256; the unsigned cut gives 0 for a value not
    // above 0 or a NaN.
    static Vector GreyLevel(Vector v) {
        const uint32x4_t cut = vcvtq_u32_f32(vminq_f32(v, vdupq_n_f32(2147483648.0f)));
        return vcvtq_f32_u32(vandq_u32(cut, vdupq_n_u32(0xFFu)));
    }

    // The flow row: dx and dy of four pixels in two vectors.
    static constexpr int32_t kFlowPixels = 4;
    static constexpr int32_t kFlowVectors = 2;
    static void FlowWeights(const float* weight, Vector a[2]) {
        a[0] = vld1q_f32(weight);
        a[1] = a[0];
    }
    // As GatherGrey, four floats per pixel and row: (dx, dy) of the lower
    // and of the upper column, into q8 .. q11 for row 0 and q12 .. q15 for
    // row 1.
    static void GatherFlow(const float* row0, const float* row1, const int32_t* lo, const int32_t*,
                           Vector p[4][2]) {
        register float32x4_t lowerX0 asm("q8");
        register float32x4_t lowerY0 asm("q9");
        register float32x4_t upperX0 asm("q10");
        register float32x4_t upperY0 asm("q11");
        register float32x4_t lowerX1 asm("q12");
        register float32x4_t lowerY1 asm("q13");
        register float32x4_t upperX1 asm("q14");
        register float32x4_t upperY1 asm("q15");
        const int32_t down = static_cast<int32_t>(reinterpret_cast<intptr_t>(row1) - reinterpret_cast<intptr_t>(row0));
        int32_t c0;
        int32_t c1;
        const float* a0;
        const float* a1;
        asm("ldr %[c0], [%[lo]]\n\t"
            "ldr %[c1], [%[lo], #4]\n\t"
            "add %[a0], %[row0], %[c0], lsl #3\n\t"
            "add %[a1], %[row0], %[c1], lsl #3\n\t"
            "vld4.32 {d16[0], d18[0], d20[0], d22[0]}, [%[a0]], %[down]\n\t"
            "vld4.32 {d16[1], d18[1], d20[1], d22[1]}, [%[a1]], %[down]\n\t"
            "ldr %[c0], [%[lo], #8]\n\t"
            "ldr %[c1], [%[lo], #12]\n\t"
            "vld4.32 {d24[0], d26[0], d28[0], d30[0]}, [%[a0]]\n\t"
            "vld4.32 {d24[1], d26[1], d28[1], d30[1]}, [%[a1]]\n\t"
            "add %[a0], %[row0], %[c0], lsl #3\n\t"
            "add %[a1], %[row0], %[c1], lsl #3\n\t"
            "vld4.32 {d17[0], d19[0], d21[0], d23[0]}, [%[a0]], %[down]\n\t"
            "vld4.32 {d17[1], d19[1], d21[1], d23[1]}, [%[a1]], %[down]\n\t"
            "vld4.32 {d25[0], d27[0], d29[0], d31[0]}, [%[a0]]\n\t"
            "vld4.32 {d25[1], d27[1], d29[1], d31[1]}, [%[a1]]"
            : "=w"(lowerX0), "=w"(lowerY0), "=w"(upperX0), "=w"(upperY0), "=w"(lowerX1), "=w"(lowerY1),
              "=w"(upperX1), "=w"(upperY1), [c0] "=&r"(c0), [c1] "=&r"(c1), [a0] "=&r"(a0), [a1] "=&r"(a1)
            : [lo] "r"(lo), [row0] "r"(row0), [down] "r"(down), "m"(*reinterpret_cast<const int32_t(*)[4]>(lo)));
        p[0][0] = lowerX0;
        p[0][1] = lowerY0;
        p[1][0] = upperX0;
        p[1][1] = upperY0;
        p[2][0] = lowerX1;
        p[2][1] = lowerY1;
        p[3][0] = upperX1;
        p[3][1] = upperY1;
    }
    static void StoreFlow(float* out, const Vector v[2]) { vst2q_f32(out, (float32x4x2_t{{v[0], v[1]}})); }
};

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
// Guard. A checked value may be zero, which is exact in both units; the
// bounds below are for the values that are not:
//   dx, dy in [2^-25, 2^25): the targets are multiples of 2^-48, never
//     subnormal, so the inside test and the cut are exact. A fraction that is
//     not zero is at least 2^-25 (a target below 1/2 is dx itself, or x + dx
//     with |dx| > 1/2, a multiple of 2^-24; one past 1 a multiple of 2^-23),
//     its complement at least 2^-24, and a weight that is not zero 2^-50;
//   the plane values (the corners and the pixel's own fields) at least
//     2^-47: a weight times a corner is at least 2^-97, a multiple of 2^-120,
//     and so is every sum up to ayy, axx, axy and ey, ex, their halves and
//     quarters of 2^-122: none is subnormal (the products of ayy, axx, axy
//     and dx, dy lie in [2^-50, 2^50) by the next bound);
//   ayy, axx, axy, ey, ex in [2^-25, 2^25), and the border scale in
//     [2^-12, 1] by the kernel's contract: the scaled values lie in
//     [2^-37, 2^25), their products in [2^-74, 2^50), all of them and their
//     sums multiples of 2^-97, far from overflow.
// The plane values are checked once per plane by MatrixPlaneCheckNeon, when
// the caller says that it passed (planesChecked), and per group otherwise.
// An infinity or a NaN in a plane passes that check: it reaches ayy .. ex of
// every lane that reads it and fails there, as one in the flow fails at once
// (NEON passes a NaN on differently). A group that fails is done by the
// reference.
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
            : [w] "t"(w), [down] "r"(downBytes));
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
            : [down] "r"(downBytes));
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
bool MatrixRowNeon(const MatrixRowSource& source, const float* r0Row, const float* flowRow, int32_t y, int32_t x0,
                   int32_t x1, const float* scale, float* out) {
    if (source.width < 2 || source.height < 2 || x1 - x0 < 4) {
        return MatrixRowReference(source, r0Row, flowRow, y, x0, x1, scale, out);
    }
    if (source.planesChecked) {
        return MatrixRowGroups<true>(source, r0Row, flowRow, y, x0, x1, scale, out);
    }
    return MatrixRowGroups<false>(source, r0Row, flowRow, y, x0, x1, scale, out);
}

// The column slide of a full block of four rows over floats 0 .. count - 1
// (count a multiple of four, at least four): per float, sum + (e - l) row
// after row as in the reference, the four rows' sums laid down transposed at
// t (one lane per row) and the last row's left in col. Every value read, the
// sums on entry and the rows that enter and leave, is watched against the
// floor 2^-101 (0x0D000000, which vmov.i32 takes whole), unless watch is
// false (values the caller vouches for). Returns whether all of them passed;
// when not, col and t hold values to be thrown away.
//
// Written out so that the eight row pointers, col and t step on in registers
// by post-increment, eight floats at a time (four for a last odd group): the
// four rows' sums of floats 0 .. 3 come out in q8-q11 and of floats 4 .. 7 in
// q12-q15, where the transposing stores take them without moves.
__attribute__((noinline)) bool FlowRowsSlideNeon(float* col, const float* const entering[4],
                                                  const float* const leaving[4], float* t, int32_t count,
                                                  bool watch) {
    const float* e0 = entering[0];
    const float* e1 = entering[1];
    const float* e2 = entering[2];
    const float* e3 = entering[3];
    const float* l0 = leaving[0];
    const float* l1 = leaving[1];
    const float* l2 = leaving[2];
    const float* l3 = leaving[3];
    int32_t left = count;
    // Floor and mask: q6 and q5. A watched value v: q5 &= |v| >= floor.
#define UPFLOW_WATCH(q) "vacge.f32 q4, " q ", q6\n\t" "vand q5, q5, q4\n\t"
    // Rows the caller vouches for (FlowRowsJob::rowsFit) go unwatched.
#define UPFLOW_TRUST(q) ""
    // Row r of eight floats: its sums from those of the row before (or of
    // the sums on entry, in place).
#define UPFLOW_ROW8(W, e, l, low, high, lowBefore, highBefore)                       \
    "vld1.32 {d0-d3}, [%[" e "]]!\n\t"                                              \
    "vld1.32 {d4-d7}, [%[" l "]]!\n\t"                                              \
    W("q0") W("q1") W("q2") W("q3")                                                 \
    "vsub.f32 q0, q0, q2\n\t"                                                       \
    "vsub.f32 q1, q1, q3\n\t"                                                       \
    "vadd.f32 " low ", " lowBefore ", q0\n\t"                                       \
    "vadd.f32 " high ", " highBefore ", q1\n\t"
#define UPFLOW_ROW4(W, e, l, low, lowBefore)                                         \
    "vld1.32 {d0-d1}, [%[" e "]]!\n\t"                                              \
    "vld1.32 {d2-d3}, [%[" l "]]!\n\t"                                              \
    W("q0") W("q1")                                                                 \
    "vsub.f32 q0, q0, q1\n\t"                                                       \
    "vadd.f32 " low ", " lowBefore ", q0\n\t"
#define UPFLOW_SLIDE(W) \
    asm volatile( \
    "vmov.i32 q6, #0x0D000000\n\t" \
    "vmov.i8 q5, #0xFF\n\t" \
    "cmp %[left], #8\n\t" \
    "blt 2f\n\t" \
    "1:\n\t" \
    "vld1.32 {d16-d17}, [%[col]]\n\t" \
    "vldr d24, [%[col], #16]\n\t" \
    "vldr d25, [%[col], #24]\n\t" \
    W("q8") W("q12") \
    UPFLOW_ROW8(W, "e0", "l0", "q8", "q12", "q8", "q12") \
    UPFLOW_ROW8(W, "e1", "l1", "q9", "q13", "q8", "q12") \
    UPFLOW_ROW8(W, "e2", "l2", "q10", "q14", "q9", "q13") \
    UPFLOW_ROW8(W, "e3", "l3", "q11", "q15", "q10", "q14") \
    "vst1.32 {d22-d23}, [%[col]]!\n\t" \
    "vst1.32 {d30-d31}, [%[col]]!\n\t" \
    "vst4.32 {d16, d18, d20, d22}, [%[t]]!\n\t" \
    "vst4.32 {d17, d19, d21, d23}, [%[t]]!\n\t" \
    "vst4.32 {d24, d26, d28, d30}, [%[t]]!\n\t" \
    "vst4.32 {d25, d27, d29, d31}, [%[t]]!\n\t" \
    "sub %[left], %[left], #8\n\t" \
    "cmp %[left], #8\n\t" \
    "bge 1b\n\t" \
    "2:\n\t" \
    "cmp %[left], #0\n\t" \
    "beq 3f\n\t" \
    "vld1.32 {d16-d17}, [%[col]]\n\t" \
    W("q8") \
    UPFLOW_ROW4(W, "e0", "l0", "q8", "q8") \
    UPFLOW_ROW4(W, "e1", "l1", "q9", "q8") \
    UPFLOW_ROW4(W, "e2", "l2", "q10", "q9") \
    UPFLOW_ROW4(W, "e3", "l3", "q11", "q10") \
    "vst1.32 {d22-d23}, [%[col]]!\n\t" \
    "vst4.32 {d16, d18, d20, d22}, [%[t]]!\n\t" \
    "vst4.32 {d17, d19, d21, d23}, [%[t]]!\n\t" \
    "3:\n\t" \
    "vpmin.u32 d10, d10, d11\n\t" \
    "vpmin.u32 d10, d10, d10\n\t" \
    "vmov.32 %[left], d10[0]" \
    : [col] "+r"(col), [t] "+r"(t), [e0] "+r"(e0), [e1] "+r"(e1), [e2] "+r"(e2), [e3] "+r"(e3), \
    [l0] "+r"(l0), [l1] "+r"(l1), [l2] "+r"(l2), [l3] "+r"(l3), [left] "+r"(left) \
    : \
    : "memory", "cc", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", \
    "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", \
    "d29", "d30", "d31");
    if (watch) {
        UPFLOW_SLIDE(UPFLOW_WATCH);
    } else {
        UPFLOW_SLIDE(UPFLOW_TRUST);
    }
#undef UPFLOW_SLIDE
#undef UPFLOW_TRUST
#undef UPFLOW_WATCH
#undef UPFLOW_ROW8
#undef UPFLOW_ROW4
    return left != 0;
}

// Whether each of count floats (a multiple of four) is zero or of a
// magnitude at least 2^-101, infinities included, NaN not: the exact form of
// the slide's test, for a block whose quick test failed.
bool FlowRowsValuesFit(const float* v, int32_t count) {
    constexpr uint32_t kLeast = MagnitudeOfPowerOfTwo(-101);
    constexpr uint32_t kInfinity = 0xFF000000u;  // its magnitude, as RangeGuard shifts it
    uint32x4_t smallest = vdupq_n_u32(0xFFFFFFFFu);
    uint32x4_t largest = vdupq_n_u32(0);
    for (int32_t i = 0; i < count; i += 4) {
        const uint32x4_t magnitude = vshlq_n_u32(vreinterpretq_u32_f32(vld1q_f32(v + i)), 1);
        smallest = vminq_u32(smallest, vsubq_u32(magnitude, vdupq_n_u32(1)));
        largest = vmaxq_u32(largest, magnitude);
    }
    const uint32x4_t ok =
        vandq_u32(vcgeq_u32(smallest, vdupq_n_u32(kLeast - 1)), vcleq_u32(largest, vdupq_n_u32(kInfinity)));
    const uint32x2_t folded = vpmin_u32(vget_low_u32(ok), vget_high_u32(ok));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
}

// The window sums and the solve of a block's four lanes, pixels x ..
// width - 1, until a pixel whose tests fail (see FlowOps): per pixel, the
// window sums take the transposed column sums that come in at `in` and go
// out at `out` (five vectors each, one lane per row), are scaled, and give
// det, nx and ny, the reciprocal (in double on the VFP unit, lane by lane
// from the s registers of q5) and dx, dy, each with the operations of
// SolvePixel in its order; the pairs go to the four flow rows. sums holds the
// window sums (five vectors) on entry and on return. Returns the pixel where
// it stopped: width, or the pixel that failed, whose sums are then in sums
// and whose flow is not written.
//
// Written out so that everything stays in registers: the sums in q8-q12, the
// floor 2^-43 of the sums in q13, the tests' mask in q14, the scale and 0.001
// in q7 (d14 lane 0 and d15); the pointers step on by post-increment.
__attribute__((noinline)) int32_t FlowRowsSolveNeon(float* sums, const float* in, const float* out, int32_t x,
                                                    int32_t width, float* const flowRows[4], float scale) {
    static_assert(kMatGyy == 0 && kMatGxy == 1 && kMatGxx == 2 && kMatHy == 3 && kMatHx == 4);
    if (x >= width) return x;
    struct alignas(16) Constants {
        float scale[2];
        double epsilon;
    };
    const Constants constants{{scale, scale}, 0.001};
    float* f0 = flowRows[0] + 2 * x;
    float* f1 = flowRows[1] + 2 * x;
    float* f2 = flowRows[2] + 2 * x;
    float* f3 = flowRows[3] + 2 * x;
    int32_t left = width - x;
    int32_t a;
    int32_t b;
    // The guard's test of one value v: q14 &= |v| >= floor.
#define UPFLOW_WATCH(q, floor) "vacge.f32 q0, " q ", " floor "\n\t" "vand q14, q14, q0\n\t"
    // The second test's of one sum: q3 &= v == 0 or |v| >= q13.
#define UPFLOW_ZERO_OR_AT_LEAST(q)                                                                       \
    "vceq.f32 q0, " q ", #0\n\t" "vacge.f32 q2, " q ", q13\n\t" "vorr q0, q0, q2\n\t" "vand q3, q3, q0\n\t"
    asm volatile(
        "vld1.32 {d16-d19}, [%[sums]]!\n\t"
        "vld1.32 {d20-d23}, [%[sums]]!\n\t"
        "vld1.32 {d24-d25}, [%[sums]]\n\t"
        "sub %[sums], %[sums], #64\n\t"
        "vld1.32 {d14-d15}, [%[constants]]\n\t"
        "vmov.i32 q13, #0x2A000000\n\t"  // 2^-43
        "1:\n\t"
        // The window sums: + (in - out), field by field.
        "vld1.32 {d0-d3}, [%[in]]!\n\t"
        "vld1.32 {d4-d7}, [%[out]]!\n\t"
        "vsub.f32 q0, q0, q2\n\t"
        "vsub.f32 q1, q1, q3\n\t"
        "vadd.f32 q8, q8, q0\n\t"
        "vadd.f32 q9, q9, q1\n\t"
        "vld1.32 {d0-d3}, [%[in]]!\n\t"
        "vld1.32 {d4-d7}, [%[out]]!\n\t"
        "vsub.f32 q0, q0, q2\n\t"
        "vsub.f32 q1, q1, q3\n\t"
        "vadd.f32 q10, q10, q0\n\t"
        "vadd.f32 q11, q11, q1\n\t"
        "vld1.32 {d0-d1}, [%[in]]!\n\t"
        "vld1.32 {d2-d3}, [%[out]]!\n\t"
        "vsub.f32 q0, q0, q1\n\t"
        "vadd.f32 q12, q12, q0\n\t"
        "vacge.f32 q14, q8, q13\n\t"
        UPFLOW_WATCH("q9", "q13") UPFLOW_WATCH("q10", "q13") UPFLOW_WATCH("q11", "q13")
        UPFLOW_WATCH("q12", "q13")
        // syy, sxy, sxx, ty, tx in q0-q4; det, nx, ny in q5, q6, q15.
        "vmul.f32 q0, q8, d14[0]\n\t"
        "vmul.f32 q1, q9, d14[0]\n\t"
        "vmul.f32 q2, q10, d14[0]\n\t"
        "vmul.f32 q3, q11, d14[0]\n\t"
        "vmul.f32 q4, q12, d14[0]\n\t"
        "vmul.f32 q5, q0, q2\n\t"
        "vmul.f32 q6, q1, q1\n\t"
        "vsub.f32 q5, q5, q6\n\t"
        "vmul.f32 q6, q0, q4\n\t"
        "vmul.f32 q15, q1, q3\n\t"
        "vsub.f32 q6, q6, q15\n\t"
        "vmul.f32 q15, q2, q3\n\t"
        "vmul.f32 q0, q1, q4\n\t"
        "vsub.f32 q15, q15, q0\n\t"
        // inv = float(1 / (double(det) + 0.001)) per lane, into q5.
        "vcvt.f64.f32 d0, s20\n\t"
        "vcvt.f64.f32 d1, s21\n\t"
        "vcvt.f64.f32 d2, s22\n\t"
        "vcvt.f64.f32 d3, s23\n\t"
        "vmov.f64 d4, #1.0\n\t"
        "vadd.f64 d0, d0, d15\n\t"
        "vadd.f64 d1, d1, d15\n\t"
        "vadd.f64 d2, d2, d15\n\t"
        "vadd.f64 d3, d3, d15\n\t"
        "vdiv.f64 d0, d4, d0\n\t"
        "vdiv.f64 d1, d4, d1\n\t"
        "vdiv.f64 d2, d4, d2\n\t"
        "vdiv.f64 d3, d4, d3\n\t"
        "vcvt.f32.f64 s20, d0\n\t"
        "vcvt.f32.f64 s21, d1\n\t"
        "vcvt.f32.f64 s22, d2\n\t"
        "vcvt.f32.f64 s23, d3\n\t"
        // dx, dy in q6, q15; a quotient flushed to zero fails its floor.
        "vmul.f32 q6, q6, q5\n\t"
        "vmul.f32 q15, q15, q5\n\t"
        "vmov.i32 q1, #0x00800000\n\t"  // 2^-126
        UPFLOW_WATCH("q6", "q1") UPFLOW_WATCH("q15", "q1")
        "vand d28, d28, d29\n\t"
        "vmov %[a], %[b], d28\n\t"
        "ands %[a], %[a], %[b]\n\t"
        "beq 3f\n\t"
        // Pairs (dx, dy): rows 0, 1 in q6, rows 2, 3 in q15.
        "4:\n\t"
        "vzip.32 q6, q15\n\t"
        "vst1.32 {d12}, [%[f0]]!\n\t"
        "vst1.32 {d13}, [%[f1]]!\n\t"
        "vst1.32 {d30}, [%[f2]]!\n\t"
        "vst1.32 {d31}, [%[f3]]!\n\t"
        "subs %[left], %[left], #1\n\t"
        "bne 1b\n\t"
        "b 2f\n\t"
        // The second test, of a pixel that failed the first (see FlowOps):
        // every sum zero or at least 2^-43, and hy and hx both zero or both
        // quotients normal.
        "3:\n\t"
        "vceq.f32 q3, q8, #0\n\t"
        "vacge.f32 q2, q8, q13\n\t"
        "vorr q3, q3, q2\n\t"
        UPFLOW_ZERO_OR_AT_LEAST("q9") UPFLOW_ZERO_OR_AT_LEAST("q10") UPFLOW_ZERO_OR_AT_LEAST("q11")
        UPFLOW_ZERO_OR_AT_LEAST("q12")
        "vceq.f32 q0, q11, #0\n\t"
        "vceq.f32 q2, q12, #0\n\t"
        "vand q0, q0, q2\n\t"
        "vmov.i32 q1, #0x00800000\n\t"  // 2^-126
        "vacge.f32 q2, q6, q1\n\t"
        "vacge.f32 q4, q15, q1\n\t"
        "vand q2, q2, q4\n\t"
        "vorr q0, q0, q2\n\t"
        "vand q0, q0, q3\n\t"
        "vand d0, d0, d1\n\t"
        "vmov %[a], %[b], d0\n\t"
        "ands %[a], %[a], %[b]\n\t"
        "bne 4b\n\t"
        "2:\n\t"
        "vst1.32 {d16-d19}, [%[sums]]!\n\t"
        "vst1.32 {d20-d23}, [%[sums]]!\n\t"
        "vst1.32 {d24-d25}, [%[sums]]"
        : [sums] "+r"(sums), [in] "+r"(in), [out] "+r"(out), [f0] "+r"(f0), [f1] "+r"(f1), [f2] "+r"(f2),
          [f3] "+r"(f3), [left] "+r"(left), [a] "=&r"(a), [b] "=&r"(b)
        : [constants] "r"(&constants)
        : "memory", "cc", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
          "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
          "d29", "d30", "d31");
#undef UPFLOW_WATCH
#undef UPFLOW_ZERO_OR_AT_LEAST
    return width - left;
}

// The flow rows' instructions: four rows per vector, with a range guard.
//
// Column sums: the matrix rows that enter and leave, and the sums on entry,
// must each be zero or at least 2^-101 in magnitude, and no NaN: all are then
// multiples of 2^-124, and so is every sum and difference made of them, which
// keeps them zero or normal. The quick test, made in the slide itself, fails
// zeros too; a full block that fails it takes the exact test
// (FlowRowsValuesFit) and, when that passes, the slide again. A block that
// fails has its sums put back and goes to the reference. Rows and sums the
// caller vouches for (FlowRowsJob::rowsFit) are what the test asks, and go
// untested. The window sums are sums of the transposed column sums and need
// no check.
//
// Solve. The written-out loop (FlowRowsSolveNeon; a block of fewer rows
// fills the other lanes with its last row's sums) needs a scale of at least
// 2^-8 (windows up to 16 on a side) and takes per pixel one of two tests. The
// quick one: every window sum at least 2^-43 in magnitude, and the quotients
// dx and dy normal. The scaled sums are then at least 2^-51, their products
// at least 2^-102 and so multiples of 2^-125, and det, nx and ny zero or
// normal: all exact. The second, for a pixel that fails the quick one (zeros:
// a flat or still scene): every window sum zero or at least 2^-43, and either
// hy and hx both zero (then nx, ny, dx and dy are zeros, signs and all, in
// both units) or dx and dy normal. The template's loop, for a smaller scale,
// tests the window sums, det, nx and ny against 2^-55 and
// the quotients: the scaled sums are then normal for any window below 2^35
// on a side, and a product too small to be normal lies far below half an ulp
// of the difference it goes into (at least 2^-55), which VFP rounds it away
// from as NEON drops it. Overflow needs no check: NEON and VFP agree on
// infinities and on the default NaN they make of them; only a NaN that comes
// in differs, and the column test refuses it. A pixel that fails is solved
// by SolvePixel from the same window sums. The reciprocal is taken per lane
// in double on the VFP unit.
struct FlowOps {
    using Vector = float32x4_t;
    static constexpr int32_t kLanes = 4;
    static constexpr int32_t kReferenceBelow = 1;
    static constexpr bool kGuarded = true;
    static constexpr bool kSlidesFullBlocks = true;
    static constexpr float kColumnFloor = 0x1p-101f;
    static constexpr float kSumFloor = 0x1p-55f;
    static constexpr float kDifferenceFloor = 0x1p-55f;
    static constexpr float kQuotientFloor = 0x1p-126f;
    using Mask = uint32x4_t;
    static constexpr bool kSolvesFullBlocks = true;
    static bool SolvesWithScale(float scale) { return scale >= 0x1p-8f; }
    static int32_t SolveFullBlock(float* sums, const float* in, const float* out, int32_t x, int32_t width,
                                  float* const flowRows[4], float scale) {
        return FlowRowsSolveNeon(sums, in, out, x, width, flowRows, scale);
    }
    // The quick test of the slide fails zeros, which a flat background
    // gives by whole stretches; they are exact in NEON too, so a block that
    // fails it takes the exact test, and the slide again when that passes.
    static bool SlideFullBlock(float* col, const float* saved, const float* const entering[4],
                               const float* const leaving[4], float* t, int32_t count, bool trusted) {
        if (FlowRowsSlideNeon(col, entering, leaving, t, count, !trusted)) return true;
        if (!FlowRowsValuesFit(saved, count)) return false;
        for (int32_t r = 0; r < 4; ++r) {
            if (!FlowRowsValuesFit(entering[r], count) || !FlowRowsValuesFit(leaving[r], count)) return false;
        }
        std::memcpy(col, saved, sizeof(float) * static_cast<size_t>(count));
        FlowRowsSlideNeon(col, entering, leaving, t, count, false);
        return true;
    }
    static Mask AllLanes() { return vdupq_n_u32(0xFFFFFFFFu); }
    static Mask AtLeast(Mask mask, Vector v, Vector floor) { return vandq_u32(mask, vcageq_f32(v, floor)); }
    static bool AllSet(Mask mask) {
        const uint32x2_t folded = vpmin_u32(vget_low_u32(mask), vget_high_u32(mask));
        return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
    }
    static Vector Load(const float* p) { return vld1q_f32(p); }
    static void Store(float* p, Vector v) { vst1q_f32(p, v); }
    static Vector AlignedLoad(const float* p) { return vld1q_f32(p); }
    static void AlignedStore(float* p, Vector v) { vst1q_f32(p, v); }
    static Vector Set1(float f) { return vdupq_n_f32(f); }
    static Vector Add(Vector a, Vector b) { return vaddq_f32(a, b); }
    static Vector Sub(Vector a, Vector b) { return vsubq_f32(a, b); }
    static Vector Mul(Vector a, Vector b) { return vmulq_f32(a, b); }
    static Vector MulScalar(Vector v, float f) { return vmulq_n_f32(v, f); }
    static void StoreTransposed(float* t, const Vector v[4]) { vst4q_f32(t, (float32x4x4_t{{v[0], v[1], v[2], v[3]}})); }
    // Each lane widened, offset, inverted and narrowed by the VFP unit
    // straight from the s registers that overlay q0, in the order of
    // SolvePixel; the lanes never go through memory.
    static Vector Reciprocal(Vector det) {
        register float32x4_t lanes asm("q0") = det;
        register float32x4_t inverses asm("q1");
        const double one = 1.0;
        const double epsilon = 0.001;
        asm("vcvt.f64.f32 d16, s0\n\t"
            "vcvt.f64.f32 d17, s1\n\t"
            "vcvt.f64.f32 d18, s2\n\t"
            "vcvt.f64.f32 d19, s3\n\t"
            "vadd.f64 d16, d16, %P[epsilon]\n\t"
            "vadd.f64 d17, d17, %P[epsilon]\n\t"
            "vadd.f64 d18, d18, %P[epsilon]\n\t"
            "vadd.f64 d19, d19, %P[epsilon]\n\t"
            "vdiv.f64 d16, %P[one], d16\n\t"
            "vdiv.f64 d17, %P[one], d17\n\t"
            "vdiv.f64 d18, %P[one], d18\n\t"
            "vdiv.f64 d19, %P[one], d19\n\t"
            "vcvt.f32.f64 s4, d16\n\t"
            "vcvt.f32.f64 s5, d17\n\t"
            "vcvt.f32.f64 s6, d18\n\t"
            "vcvt.f32.f64 s7, d19"
            : "=w"(inverses)
            : "w"(lanes), [one] "w"(one), [epsilon] "w"(epsilon)
            : "d16", "d17", "d18", "d19");
        return inverses;
    }
    static void StorePairs(Vector dx, Vector dy, float* const* flowRows, int32_t rows, int32_t x) {
        const float32x4x2_t pairs = vzipq_f32(dx, dy);
        const float32x2_t rowPair[4] = {vget_low_f32(pairs.val[0]), vget_high_f32(pairs.val[0]),
                                        vget_low_f32(pairs.val[1]), vget_high_f32(pairs.val[1])};
        for (int32_t r = 0; r < rows; ++r) {
            vst1_f32(flowRows[r] + 2 * x, rowPair[r]);
        }
    }

    // The expansion. Source rows zero or in [2^-27, 2^40) are multiples of
    // 2^-50; the weights (at least 5.6e-5) are multiples of 2^-38. The
    // vertical moments are then multiples of 2^-88, and the horizontal pass's
    // single-precision sums, differences and products of them multiples of
    // 2^-126: no subnormal anywhere in the float work, and nothing near
    // overflow. ExpansionSourceFitsNeon checks a source once; one that fails
    // goes to the reference. The parts are laid down column by column, 32
    // columns at a time, for the double accumulators, which run on the VFP
    // unit one column after the other (ColumnPixels).
    using Weights = WeightPairs;
    static Weights MakeWeights(const ExpansionConstants& k) { return PairWeights(k); }
    template <int table, int i>
    static Vector Weigh(Vector v, const Weights& w) {
        return ByWeight<i>(v, table == 0 ? w.g : (table == 1 ? w.xg : w.xxg));
    }
    template <int table, int i>
    static Vector WeighAdd(Vector acc, Vector v, const Weights& w) {
        return ByWeightAdd<i>(acc, v, table == 0 ? w.g : (table == 1 ? w.xg : w.xxg));
    }
    static constexpr int32_t kPartColumns = 32;
    static constexpr bool kPartsInRegisters = false;
    static constexpr bool kColumnMajorParts = true;
    static constexpr int32_t kPixelLanes = 0;
    static void StoreParts(const Vector* p, float* c) {
        constexpr int32_t s = flow_twins::kExpansionParts;
        static_assert(flow_twins::kExpansionParts % 4 == 0);
        for (int32_t j = 0; j < flow_twins::kExpansionParts; j += 4) {
            const float32x4x4_t four{{p[j], p[j + 1], p[j + 2], p[j + 3]}};
            vst4q_lane_f32(c + j, four, 0);
            vst4q_lane_f32(c + s + j, four, 1);
            vst4q_lane_f32(c + 2 * s + j, four, 2);
            vst4q_lane_f32(c + 3 * s + j, four, 3);
        }
    }
    static void ColumnPixels(const float* parts, int32_t count, const flow_twins::ExpansionDoubles& kd,
                             float* out) {
        ExpansionColumnPixels(parts, count, kd, out);
    }
    static constexpr bool kLaysDownParts = true;
    static void LayDownParts(const float* q0, const float* q1, const float* q2, int32_t x, int32_t groups,
                             const Weights& w, float* parts) {
        static_assert(offsetof(WeightPairs, xg) == sizeof(float32x2_t) * 3);
        ExpansionPartsNeon(q0, q1, q2, x, groups, w.g, parts);
    }
};

}  // namespace

void FillFlowKernelsNeon(FlowKernels& kernels) {
    kernels.blurRow = blur_twins::BlurRow<BlurOps>;
    kernels.blurColumn = blur_twins::BlurColumn<BlurOps>;
    kernels.resizeRow = flow_twins::ResizeRow<ResampleOps>;
    kernels.resizeFlowRow = flow_twins::ResizeFlowRow<ResampleOps>;
    kernels.expansionRow = flow_twins::ExpansionRow<FlowOps>;
    kernels.expansionSourceFits = ExpansionSourceFitsNeon;
    kernels.matrixRow = MatrixRowNeon;
    kernels.matrixPlaneCheck = MatrixPlaneCheckNeon;
    kernels.flowRows = flow_twins::FlowRows<FlowOps>;
}

}  // namespace upflow
