// NEON twins of the motion mask's row kernels and of the blob scan's search.
//
// What they reorganise: sixteen pixels of a row per 128-bit vector (thirty-two
// or sixty-four per interleaving load where lanes need not stay in order)
// instead of four per 32-bit word. Every kernel here is integer arithmetic on bytes (NEON
// integer arithmetic is exact; only its float arithmetic flushes subnormals),
// with no carry between pixels, so each pixel's result is the reference's
// whatever the lane it falls in:
//   - difference: |a - b| by the absolute-difference instruction, compared
//     with 5 unsigned, which gives 0xFF where it is greater;
//   - majority: each non-zero byte counts 1 (min with 1), the nine counts of
//     a window (at most 9) are added in bytes and compared with the same
//     limit the reference uses for that many rows;
//   - dilation: the OR of the nine bytes of the window.
// The first and last column (a window two columns wide) are computed one by
// one by the same rules, and rows shorter than two vectors go through the
// reference. The last vector of a row is taken again ending at the row's end
// rather than read past it; it rewrites a few outputs with the same values.
#include <arm_neon.h>

#include "segmentation/mask_kernels.h"
#include "segmentation/motion_mask.h"

namespace upflow {
namespace {

using Vector = uint8x16_t;
constexpr int32_t kLanes = 16;

inline Vector Load(const uint8_t* p) { return vld1q_u8(p); }
inline void Store(uint8_t* p, Vector v) { vst1q_u8(p, v); }
inline bool AnySet(Vector v) {
    const uint8x8_t half = vorr_u8(vget_low_u8(v), vget_high_u8(v));
    return vget_lane_u64(vreinterpret_u64_u8(half), 0) != 0;
}

inline Vector ChangedBytes(Vector a, Vector b) { return vcgtq_u8(vabdq_u8(a, b), vdupq_n_u8(kMotionThreshold)); }

// The vector of each lane's left (right) neighbour column, from the vectors
// of columns before and after.
inline Vector FromLeft(Vector previous, Vector current) { return vextq_u8(previous, current, kLanes - 1); }
inline Vector FromRight(Vector current, Vector next) { return vextq_u8(current, next, 1); }

// Thirty-two pixels at a time: the two-register interleaving load splits
// them into even and odd pixels and the store puts each result back in its
// place; every pixel is still compared with its own previous grey level.
bool DifferenceRowNeon(const uint8_t* previous, const uint8_t* current, uint8_t* out, int32_t width) {
    if (width < kLanes) return DifferenceRowReference(previous, current, out, width);
    Vector any = vdupq_n_u8(0);
    int32_t x = 0;
    for (; x + 2 * kLanes <= width; x += 2 * kLanes) {
        const uint8x16x2_t a = vld2q_u8(previous + x);
        const uint8x16x2_t b = vld2q_u8(current + x);
        const uint8x16x2_t changed = {{ChangedBytes(a.val[0], b.val[0]), ChangedBytes(a.val[1], b.val[1])}};
        vst2q_u8(out + x, changed);
        any = vorrq_u8(any, vorrq_u8(changed.val[0], changed.val[1]));
    }
    for (; x + kLanes <= width; x += kLanes) {
        const Vector changed = ChangedBytes(Load(previous + x), Load(current + x));
        Store(out + x, changed);
        any = vorrq_u8(any, changed);
    }
    if (x < width) {
        x = width - kLanes;
        const Vector changed = ChangedBytes(Load(previous + x), Load(current + x));
        Store(out + x, changed);
        any = vorrq_u8(any, changed);
    }
    return AnySet(any);
}

// One window row, with the rows that exist known at compile time.
template <bool kMajority, bool kAbove, bool kBelow>
struct Window {
    static constexpr int32_t kRows = 1 + (kAbove ? 1 : 0) + (kBelow ? 1 : 0);

    const uint8_t* above;
    const uint8_t* middle;
    const uint8_t* below;

    // Majority: the number of non-zero bytes of column x; dilation: their OR.
    uint8_t Column(int32_t x) const {
        if constexpr (kMajority) {
            int32_t count = middle[x] != 0;
            if constexpr (kAbove) count += above[x] != 0;
            if constexpr (kBelow) count += below[x] != 0;
            return static_cast<uint8_t>(count);
        } else {
            uint8_t bits = middle[x];
            if constexpr (kAbove) bits |= above[x];
            if constexpr (kBelow) bits |= below[x];
            return bits;
        }
    }
    // A window two columns wide, at the first or last column.
    uint8_t Edge(int32_t x0) const {
        if constexpr (kMajority) {
            return Column(x0) + Column(x0 + 1) > (2 * kRows) / 2 ? 255 : 0;
        } else {
            return Column(x0) | Column(x0 + 1);
        }
    }
    Vector Columns(int32_t x) const {
        if constexpr (kMajority) {
            const Vector one = vdupq_n_u8(1);
            Vector counts = vminq_u8(Load(middle + x), one);
            if constexpr (kAbove) counts = vaddq_u8(counts, vminq_u8(Load(above + x), one));
            if constexpr (kBelow) counts = vaddq_u8(counts, vminq_u8(Load(below + x), one));
            return counts;
        } else {
            Vector bits = Load(middle + x);
            if constexpr (kAbove) bits = vorrq_u8(bits, Load(above + x));
            if constexpr (kBelow) bits = vorrq_u8(bits, Load(below + x));
            return bits;
        }
    }
    // Windows of columns x .. x + kLanes - 1 from the column vectors of the
    // columns left of each, of each, and right of each.
    Vector Combine(Vector left, Vector centre, Vector right) const {
        if constexpr (kMajority) {
            const Vector sum = vaddq_u8(vaddq_u8(left, centre), right);
            // Sums of at most 9 against the limit for kRows rows.
            return vcgtq_u8(sum, vdupq_n_u8(static_cast<uint8_t>((3 * kRows) / 2)));
        } else {
            return vorrq_u8(vorrq_u8(left, centre), right);
        }
    }
    // Full windows of columns x .. x + kLanes - 1 (x >= 1), loaded anew.
    Vector Full(int32_t x) const { return Combine(Columns(x - 1), Columns(x), Columns(x + 1)); }
    // Needs width >= kLanes + 2. Each column vector is loaded once and its
    // neighbours' are shifted in from the vectors beside it; column 0 comes
    // out wrong there (no column left of it) and is written again as an edge.
    bool Row(uint8_t* out, int32_t width) const {
        const int32_t end = width - 1;  // one past the last full window
        Vector any = vdupq_n_u8(0);
        Vector previous = vdupq_n_u8(0);
        Vector current = Columns(0);
        int32_t x = 0;
        for (; x + 2 * kLanes <= width; x += kLanes) {
            const Vector next = Columns(x + kLanes);
            const Vector v = Combine(FromLeft(previous, current), current, FromRight(current, next));
            Store(out + x, v);
            any = vorrq_u8(any, v);
            previous = current;
            current = next;
        }
        // The rest, loaded anew; the last vector ends at the last full window.
        if (x == 0) x = 1;
        for (; x + kLanes <= end; x += kLanes) {
            const Vector v = Full(x);
            Store(out + x, v);
            any = vorrq_u8(any, v);
        }
        if (x < end) {
            const Vector v = Full(end - kLanes);
            Store(out + end - kLanes, v);
            any = vorrq_u8(any, v);
        }
        out[0] = Edge(0);
        out[width - 1] = Edge(width - 2);
        return AnySet(any) || (out[0] | out[width - 1]) != 0;
    }
};

template <bool kMajority>
bool WindowRowNeon(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out,
                   int32_t width) {
    if (width < kLanes + 2) {
        return kMajority ? MajorityRowReference(above, middle, below, out, width)
                         : DilateRowReference(above, middle, below, out, width);
    }
    if (above != nullptr && below != nullptr) {
        return Window<kMajority, true, true>{above, middle, below}.Row(out, width);
    }
    if (above != nullptr) return Window<kMajority, true, false>{above, middle, below}.Row(out, width);
    if (below != nullptr) return Window<kMajority, false, true>{above, middle, below}.Row(out, width);
    return Window<kMajority, false, false>{above, middle, below}.Row(out, width);
}

// Sixty-four bytes at a time while they are all zero (the four-register
// load spreads them over four vectors, which does not matter for "any byte
// set"); the vector that holds a set byte is looked at byte by byte.
int32_t FirstSetNeon(const uint8_t* row, int32_t from, int32_t width) {
    int32_t x = from < 0 ? 0 : from;
    for (; x + 4 * kLanes <= width; x += 4 * kLanes) {
        const uint8x16x4_t v = vld4q_u8(row + x);
        if (AnySet(vorrq_u8(vorrq_u8(v.val[0], v.val[1]), vorrq_u8(v.val[2], v.val[3])))) break;
    }
    for (; x + kLanes <= width; x += kLanes) {
        if (AnySet(Load(row + x))) return FirstSetReference(row, x, width);
    }
    return FirstSetReference(row, x, width);
}

}  // namespace

void FillSegmentationKernelsNeon(SegmentationKernels& kernels) {
    kernels.differenceRow = DifferenceRowNeon;
    kernels.majorityRow = WindowRowNeon<true>;
    kernels.dilateRow = WindowRowNeon<false>;
    kernels.firstSet = FirstSetNeon;
}

}  // namespace upflow
