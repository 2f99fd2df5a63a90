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
struct FlowRowsOps : NeonVector {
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

};

}  // namespace

void FillFlowRowsKernelsNeon(FlowKernels& kernels) { kernels.flowRows = flow_twins::FlowRows<FlowRowsOps>; }

}  // namespace upflow
