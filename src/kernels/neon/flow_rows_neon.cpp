// NEON twin of the flow rows (flow_rows_template.h).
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

#include "kernels/flow_rows_template.h"
#include "kernels/neon/range_guard.h"
#include "kernels/neon/vector_neon.h"
#include "kernels/twin_fills.h"

// The loops of flow_rows_neon.S.
extern "C" uint32_t upflow_neon_flow_rows_slide(float* col, const float* const* entering, const float* const* leaving,
                                                float* t, int32_t count);
extern "C" uint32_t upflow_neon_flow_rows_slide_trusted(float* col, const float* const* entering,
                                                        const float* const* leaving, float* t, int32_t count);
extern "C" int32_t upflow_neon_flow_rows_solve(float* sums, const float* in, const float* out, float* const* f,
                                               int32_t left, const void* constants);

namespace upflow {
namespace {

// The column slide of a full block of four rows over floats 0 .. count - 1
// (count a multiple of four, at least four): per float, sum + (e - l) row
// after row as in the reference, the four rows' sums laid down transposed at
// t (one lane per row) and the last row's left in col. Every value read, the
// sums on entry and the rows that enter and leave, is watched against the
// floor 2^-101 (0x0D000000, which vmov.i32 takes whole), unless watch is
// false (values the caller vouches for). Returns whether all of them passed;
// when not, col and t hold values to be thrown away.
//
// Written out in flow_rows_neon.S so that the eight row pointers, col and t
// step on in registers by post-increment, eight floats at a time (four for a
// last odd group): the four rows' sums of floats 0 .. 3 come out in q8-q11 and
// of floats 4 .. 7 in q12-q15, where the transposing stores take them without
// moves.
bool FlowRowsSlideNeon(float* col, const float* const entering[4], const float* const leaving[4], float* t,
                       int32_t count, bool watch) {
    const uint32_t passed = watch ? upflow_neon_flow_rows_slide(col, entering, leaving, t, count)
                                  : upflow_neon_flow_rows_slide_trusted(col, entering, leaving, t, count);
    return passed != 0;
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
// width - 1, until a pixel whose tests fail (see FlowRowsOps): per pixel, the
// window sums take the transposed column sums that come in at `in` and go
// out at `out` (five vectors each, one lane per row), are scaled, and give
// det, nx and ny, the reciprocal (in double on the VFP unit, lane by lane
// from the s registers of q5) and dx, dy, each with the operations of
// SolvePixel in its order; the pairs go to the four flow rows. sums holds the
// window sums (five vectors) on entry and on return. Returns the pixel where
// it stopped: width, or the pixel that failed, whose sums are then in sums
// and whose flow is not written.
//
// Written out in flow_rows_neon.S so that everything stays in registers: the
// sums in q8-q12, the floor 2^-43 of the sums in q13, the tests' mask in q14,
// the scale and 0.001 in q7 (d14 lane 0 and d15); the pointers step on by post-
// increment.
int32_t FlowRowsSolveNeon(float* sums, const float* in, const float* out, int32_t x, int32_t width,
                          float* const flowRows[4], float scale) {
    static_assert(kMatGyy == 0 && kMatGxy == 1 && kMatGxx == 2 && kMatHy == 3 && kMatHx == 4);
    if (x >= width) return x;  // the loop runs at least once
    struct alignas(16) Constants {
        float scale[2];
        double epsilon;
    };
    const Constants constants{{scale, scale}, 0.001};
    float* const f[4] = {flowRows[0] + 2 * x, flowRows[1] + 2 * x, flowRows[2] + 2 * x, flowRows[3] + 2 * x};
    return width - upflow_neon_flow_rows_solve(sums, in, out, f, width - x, &constants);
}

// The flow rows' instructions: four rows per vector, with a range guard.
//
// Column sums: the rows that enter and leave and the sums on entry zero or at
// least 2^-101, no NaN; the solve: window sums zero or at least 2^-43 and the
// quotients normal (docs/kernel-exactness.md#flow-rows). A block or pixel that
// fails goes to the reference or to SolvePixel.
struct FlowRowsOps : NeonVector {
    static constexpr int32_t kReferenceBelow = 1;
    static constexpr float kColumnFloor = 0x1p-101f;
    static constexpr float kSumFloor = 0x1p-55f;
    static constexpr float kDifferenceFloor = 0x1p-55f;
    static constexpr float kQuotientFloor = 0x1p-126f;
    using Mask = uint32x4_t;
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
    // The border cells: the first and the last column (four lanes of five
    // fields, twenty floats each) loaded once and stored whole, three stores
    // a side per cell; the compiler made an address per store. Copies of the
    // bits, no arithmetic.
    static void LayBorderCells(float* t, int32_t rowFloats, int32_t radius) {
        register float32x4_t f0 asm("q8");
        register float32x4_t f1 asm("q9");
        register float32x4_t f2 asm("q10");
        register float32x4_t l0 asm("q0");
        register float32x4_t l1 asm("q1");
        register float32x4_t l2 asm("q2");
        constexpr int32_t kCell = 4 * kMatrixFields;
        const float* last = t + 4 * (rowFloats - kMatrixFields);
        const float* f = t;
        const float* l = last;
        asm("vld1.32 {d16-d19}, [%[f]]!\n\t"
            "vld1.32 {d20-d21}, [%[f]]!\n\t"
            "vld1.32 {d0-d3}, [%[l]]!\n\t"
            "vld1.32 {d4-d5}, [%[l]]!"
            : "=&w"(f0), "=&w"(f1), "=&w"(f2), "=&w"(l0), "=&w"(l1), "=&w"(l2), [f] "+r"(f), [l] "+r"(l)
            : "m"(*reinterpret_cast<const float(*)[kCell]>(t)), "m"(*reinterpret_cast<const float(*)[kCell]>(last)));
        // The last eight floats of each column (fields 3 and 4).
        const float32x4_t f3 = vld1q_f32(f);
        const float32x4_t f4 = vld1q_f32(f + 4);
        const float32x4_t l3 = vld1q_f32(l);
        const float32x4_t l4 = vld1q_f32(l + 4);
        float* left = t - kCell;
        float* right = t + 4 * rowFloats;
        for (int32_t cell = 0; cell <= radius; ++cell, left -= kCell, right += kCell) {
            float* a = left;
            float* b = right;
            asm("vst1.32 {d16-d19}, [%[a]]!\n\t"
                "vst1.32 {d20-d21}, [%[a]]!\n\t"
                "vst1.32 {%e[f3]-%f[f3]}, [%[a]]!\n\t"
                "vst1.32 {%e[f4]-%f[f4]}, [%[a]]\n\t"
                "vst1.32 {d0-d3}, [%[b]]!\n\t"
                "vst1.32 {d4-d5}, [%[b]]!\n\t"
                "vst1.32 {%e[l3]-%f[l3]}, [%[b]]!\n\t"
                "vst1.32 {%e[l4]-%f[l4]}, [%[b]]"
                : [a] "+r"(a), [b] "+r"(b), "=m"(*reinterpret_cast<float(*)[kCell]>(left)),
                  "=m"(*reinterpret_cast<float(*)[kCell]>(right))
                : "w"(f0), "w"(f1), "w"(f2), "w"(l0), "w"(l1), "w"(l2), [f3] "w"(f3), [f4] "w"(f4), [l3] "w"(l3),
                  [l4] "w"(l4));
        }
    }
    // The first window sums: the first column times edgeCount, then each
    // column 1 .. radius - 1 added in order, field by field (MulScalar and
    // Add of the loop they stand for), the sums in q8-q12 throughout.
    static void StartWindowSums(const float* t, int32_t radius, float edgeCount, Vector sums[kMatrixFields]) {
        register float32x4_t s0 asm("q8");
        register float32x4_t s1 asm("q9");
        register float32x4_t s2 asm("q10");
        register float32x4_t s3 asm("q11");
        register float32x4_t s4 asm("q12");
        const float32x4_t e = vdupq_n_f32(edgeCount);
        const float* at = t;
        asm("vld1.32 {d16-d19}, [%[at]]!\n\t"
            "vld1.32 {d20-d23}, [%[at]]!\n\t"
            "vld1.32 {d24-d25}, [%[at]]!\n\t"
            "vmul.f32 q8, q8, %q[e]\n\t"
            "vmul.f32 q9, q9, %q[e]\n\t"
            "vmul.f32 q10, q10, %q[e]\n\t"
            "vmul.f32 q11, q11, %q[e]\n\t"
            "vmul.f32 q12, q12, %q[e]"
            : "=&w"(s0), "=&w"(s1), "=&w"(s2), "=&w"(s3), "=&w"(s4), [at] "+r"(at)
            : [e] "w"(e), "m"(*reinterpret_cast<const float(*)[4 * kMatrixFields]>(t)));
        for (int32_t j = 1; j < radius; ++j) {
            const float* column = at;
            asm("vld1.32 {d26-d29}, [%[at]]!\n\t"
                "vadd.f32 q8, q8, q13\n\t"
                "vadd.f32 q9, q9, q14\n\t"
                "vld1.32 {d26-d29}, [%[at]]!\n\t"
                "vadd.f32 q10, q10, q13\n\t"
                "vadd.f32 q11, q11, q14\n\t"
                "vld1.32 {d26-d27}, [%[at]]!\n\t"
                "vadd.f32 q12, q12, q13"
                : "+w"(s0), "+w"(s1), "+w"(s2), "+w"(s3), "+w"(s4), [at] "+r"(at)
                : "m"(*reinterpret_cast<const float(*)[4 * kMatrixFields]>(column))
                : "d26", "d27", "d28", "d29");
        }
        sums[0] = s0;
        sums[1] = s1;
        sums[2] = s2;
        sums[3] = s3;
        sums[4] = s4;
    }
    static Mask AllLanes() { return vdupq_n_u32(0xFFFFFFFFu); }
    static Mask AtLeast(Mask mask, Vector v, Vector floor) { return vandq_u32(mask, vcageq_f32(v, floor)); }
    static bool AllSet(Mask mask) {
        const uint32x2_t folded = vpmin_u32(vget_low_u32(mask), vget_high_u32(mask));
        return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
    }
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
            : "=&w"(inverses)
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
};

// The hooks this set takes.
static_assert(flow_twins::kGuardedOps<FlowRowsOps> && flow_twins::SlidesFullBlocks<FlowRowsOps> &&
              flow_twins::SolvesFullBlocks<FlowRowsOps> && flow_twins::LaysBorderCells<FlowRowsOps> &&
              flow_twins::StartsWindowSums<FlowRowsOps>);

}  // namespace

void FillFlowRowsKernelsNeon(FlowKernels& kernels) { kernels.flowRows = flow_twins::FlowRows<FlowRowsOps>; }

}  // namespace upflow
