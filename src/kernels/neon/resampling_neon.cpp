// NEON twins of the resampling rows (resampling_template.h).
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

#include "kernels/neon/range_guard.h"
#include "kernels/resampling_template.h"
#include "kernels/twin_fills.h"

namespace upflow {
namespace {

// Resampling rows, four destination pixels per group (flow_twins::ResizeRow
// and ResizeFlowRow).
//
// Columns. A resampling's upper column is the lower one plus one except where
// it is held at the last source column, which happens only at the end of a
// row. The gather reads both columns of a lane in one load per source row, so
// the lanes take the pixels before that last held stretch, once a scan of the
// columns (made once for the rows that share them, ColumnNotes) has shown that every one of them has neighbouring columns
// (its pair then lies inside the source row); the reference does the held
// stretch, and the whole row when the scan fails. The same scan checks the
// weights: zero or in [2^-24, 1].
//
// Grey rows check only the weights (normal or zero, at most 1): the grey level
// cannot tell NEON's value from the reference's. Flow rows check the sources
// below 2^64 and at least 2^-(56 - gb - max(gf, 0)), once per row
// (docs/kernel-exactness.md#resampling-rows).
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

// The scan of the columns, from the caller's notes when it has made them for
// these columns (the same count) and into them when not.
inline ColumnScan ScanColumnsOnce(const ResampleColumns& columns, int32_t count) {
    ColumnNotes* notes = columns.notes;
    if (notes != nullptr && notes->known && notes->count == count) {
        return ColumnScan{notes->values[0], notes->values[1], notes->values[2]};
    }
    const ColumnScan scan = ScanColumns(columns, count);
    if (notes != nullptr) {
        *notes = ColumnNotes{true, count, {scan.lanes, scan.leastLower, scan.mostLower}};
    }
    return scan;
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
        return WeightFits(b) ? ScanColumnsOnce(columns, count).lanes : 0;
    }

    static int32_t FlowRowLanes(const float* row0, const float* row1, float b, const ResampleColumns& columns,
                                int32_t count, float factor) {
        const int32_t floor = FlowSourceFloor(b, factor);
        if (floor >= 64) return 0;
        const ColumnScan scan = ScanColumnsOnce(columns, count);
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
    // The asm declares both rows as read (of a length it cannot name).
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
            : "=&w"(lower0), "=&w"(upper0), "=&w"(lower1), "=&w"(upper1), [c0] "=&r"(c0), [c1] "=&r"(c1),
              [a0] "=&r"(a0), [a1] "=&r"(a1)
            : [lo] "r"(lo), [row0] "r"(row0), [down] "r"(down), "m"(*reinterpret_cast<const int32_t(*)[4]>(lo)),
              "m"(*reinterpret_cast<const float(*)[]>(row0)), "m"(*reinterpret_cast<const float(*)[]>(row1)));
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
            : "=&w"(lowerX0), "=&w"(lowerY0), "=&w"(upperX0), "=&w"(upperY0), "=&w"(lowerX1), "=&w"(lowerY1),
              "=&w"(upperX1), "=&w"(upperY1), [c0] "=&r"(c0), [c1] "=&r"(c1), [a0] "=&r"(a0), [a1] "=&r"(a1)
            : [lo] "r"(lo), [row0] "r"(row0), [down] "r"(down), "m"(*reinterpret_cast<const int32_t(*)[4]>(lo)),
              "m"(*reinterpret_cast<const float(*)[]>(row0)), "m"(*reinterpret_cast<const float(*)[]>(row1)));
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

}  // namespace

void FillResamplingKernelsNeon(FlowKernels& kernels) {
    kernels.resizeRow = flow_twins::ResizeRow<ResampleOps>;
    kernels.resizeFlowRow = flow_twins::ResizeFlowRow<ResampleOps>;
}

}  // namespace upflow
