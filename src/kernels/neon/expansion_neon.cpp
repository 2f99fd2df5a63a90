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

// The loops of expansion_neon.S.
extern "C" void upflow_neon_expansion_parts(const float* up0, const float* up1, const float* up2, float* parts,
                                            int32_t groups, const float* weights);
extern "C" void upflow_neon_expansion_moments(const float* const* rows, int32_t count, const float* weights,
                                              float* q0, int32_t rowBytes);
extern "C" void upflow_neon_expansion_column_pixels(const float* parts, int32_t count,
                                                    const upflow::flow_twins::ExpansionDoubles* kd, float* out);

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
        // Loads of the tables' bits, straight into their lanes.
        const float* v = tables[t];
        pairs[t][0] = vld1_f32(v + 1);
        pairs[t][1] = vld1_f32(v + 3);
        pairs[t][2] = vld1_lane_f32(v, vld1_dup_f32(v + 5), 1);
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
    if (groups < 1) return;  // the loop runs at least once
    static_assert(flow_twins::kExpansionParts == 28 && kExpansionRadius == 5);
    upflow_neon_expansion_parts(q0 + x, q1 + x, q2 + x, parts, groups, reinterpret_cast<const float*>(weights));
}

// The double accumulators and coefficients of `count` pixels from their parts,
// 28 floats per pixel laid down one pixel after the other (the layout of
// ExpansionParts, the order of ExpansionCoefficientsOf, expansion_kernels.h:
// the three centre products, then per offset i the sum t, and the terms of
// b2, b3, b6 and b5). Written out for the VFP unit in expansion_neon.S, where
// every double step is one instruction in that order: a pixel's 28 parts come in one load into s0-s27,
// each is widened straight from its register, and the tables stay in
// d22-d31.
void ExpansionColumnPixels(const float* parts, int32_t count, const flow_twins::ExpansionDoubles& kd,
                           float* out) {
    if (count < 1) return;  // the loop runs at least once
    static_assert(flow_twins::kExpansionParts == 28 && kExpansionRadius == 5);
    using flow_twins::ExpansionDoubles;
    static_assert(offsetof(ExpansionDoubles, g) == 0 && offsetof(ExpansionDoubles, xxg) == 48 &&
                  offsetof(ExpansionDoubles, ig11) == 96 && offsetof(ExpansionDoubles, ig03) == 104 &&
                  offsetof(ExpansionDoubles, ig33) == 112 && offsetof(ExpansionDoubles, ig55) == 120);
    upflow_neon_expansion_column_pixels(parts, count, &kd, out);
}

struct ExpansionOps : NeonVector {
    // Sources zero or in [2^-27, 2^40) leave nothing subnormal in the float
    // work (docs/kernel-exactness.md#expansion-row), checked once per source
    // by ExpansionSourceFitsNeon. The parts are laid down column by column,
    // 32 columns at a time, for the double accumulators, which run on the VFP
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
    // The vertical pass: a count below four, or moment rows not evenly
    // spaced, column by column as the reference. Then the edges, as
    // RepeatEdgeMoments, a vector at a time.
    static void Moments(const float* const* rows, int32_t width, MomentColumns c, const ExpansionConstants& k,
                        const Weights& w, float* q0, float* q1, float* q2) {
        constexpr int32_t kRows = 2 * kExpansionRadius + 1;
        static_assert(sizeof(WeightPairs) == 9 * sizeof(float32x2_t));
        const ptrdiff_t rowFloats = q1 - q0;
        if (c.end - c.first < 4 || q2 - q1 != rowFloats) {
            for (int32_t x = c.first; x < c.end; ++x) ExpansionColumnMoments(rows, x, k, q0, q1, q2);
            RepeatEdgeMoments(q0, q1, q2, width, c);
            return;
        }
        const float* at[kRows];
        for (int32_t i = 0; i < kRows; ++i) at[i] = rows[i] + c.first;
        upflow_neon_expansion_moments(at, c.end - c.first, reinterpret_cast<const float*>(&w), q0 + c.first,
                                      static_cast<int32_t>(sizeof(float) * rowFloats));
        static_assert(kExpansionRadius == 5, "an edge is a vector and one float");
        float* const planes[3] = {q0, q1, q2};
        for (float* q : planes) {
            // Copies of the bits, never float arithmetic: a NaN keeps its payload.
            if (c.first == 0) {
                const uint32x4_t edge = vld1q_dup_u32(reinterpret_cast<const uint32_t*>(q));
                vst1q_u32(reinterpret_cast<uint32_t*>(q - 4), edge);
                vst1q_lane_u32(reinterpret_cast<uint32_t*>(q - 5), edge, 0);
            }
            if (c.end == width) {
                const uint32x4_t edge = vld1q_dup_u32(reinterpret_cast<const uint32_t*>(q + width - 1));
                vst1q_u32(reinterpret_cast<uint32_t*>(q + width), edge);
                vst1q_lane_u32(reinterpret_cast<uint32_t*>(q + width + 4), edge, 0);
            }
        }
    }
    static void LayDownParts(const float* q0, const float* q1, const float* q2, int32_t x, int32_t groups,
                             const Weights& w, float* parts) {
        static_assert(offsetof(WeightPairs, xg) == sizeof(float32x2_t) * 3);
        ExpansionPartsNeon(q0, q1, q2, x, groups, w.g, parts);
    }
};

// The hooks this set takes.
static_assert(flow_twins::LaysDownParts<ExpansionOps> && flow_twins::MakesMoments<ExpansionOps> && !flow_twins::KeepsPartsInRegisters<ExpansionOps> &&
              !flow_twins::StoresPixelLanes<ExpansionOps>);

}  // namespace

void FillExpansionKernelsNeon(FlowKernels& kernels) {
    kernels.expansionRow = flow_twins::ExpansionRow<ExpansionOps>;
    kernels.expansionSourceFits = ExpansionSourceFitsNeon;
}

}  // namespace upflow
