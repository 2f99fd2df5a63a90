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
extern "C" void upflow_neon_expansion_column_pixels(const float* parts, int32_t count, const double* table,
                                                    float* out);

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
    const double table[14] = {kd.g[1],   kd.g[2],   kd.g[3],   kd.g[4],   kd.g[5],   kd.xxg[1], kd.xxg[2],
                              kd.xxg[3], kd.xxg[4], kd.xxg[5], kd.ig11,   kd.ig03,   kd.ig33,   kd.ig55};
    upflow_neon_expansion_column_pixels(parts, count, table, out);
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
    static void LayDownParts(const float* q0, const float* q1, const float* q2, int32_t x, int32_t groups,
                             const Weights& w, float* parts) {
        static_assert(offsetof(WeightPairs, xg) == sizeof(float32x2_t) * 3);
        ExpansionPartsNeon(q0, q1, q2, x, groups, w.g, parts);
    }
};

// The hooks this set takes.
static_assert(flow_twins::LaysDownParts<ExpansionOps> && !flow_twins::KeepsPartsInRegisters<ExpansionOps> &&
              !flow_twins::StoresPixelLanes<ExpansionOps>);

}  // namespace

void FillExpansionKernelsNeon(FlowKernels& kernels) {
    kernels.expansionRow = flow_twins::ExpansionRow<ExpansionOps>;
    kernels.expansionSourceFits = ExpansionSourceFitsNeon;
}

}  // namespace upflow
