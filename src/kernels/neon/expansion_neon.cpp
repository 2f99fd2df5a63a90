// NEON twin of the expansion row (expansion_template.h).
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

#include "kernels/expansion_template.h"
#include "kernels/neon/range_guard.h"
#include "kernels/neon/vector_neon.h"
#include "kernels/twin_fills.h"

namespace upflow {
namespace {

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


struct ExpansionOps : NeonVector {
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

void FillExpansionKernelsNeon(FlowKernels& kernels) {
    kernels.expansionRow = flow_twins::ExpansionRow<ExpansionOps>;
    kernels.expansionSourceFits = ExpansionSourceFitsNeon;
}

}  // namespace upflow
