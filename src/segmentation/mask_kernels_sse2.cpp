// SSE2 twins of the motion mask's row kernels and of the blob scan's search.
//
// What they reorganise: sixteen pixels of a row per 128-bit vector instead of
// four per 32-bit word. Every kernel here is integer arithmetic on bytes with
// no carry between pixels, so each pixel's result is the reference's
// whatever the lane it falls in:
//   - difference: |a - b| as the OR of the two saturating differences, then
//     "> 5" as a saturating subtraction of 5 that leaves a non-zero byte;
//   - majority: each non-zero byte counts 1 (min with 1), the nine counts of
//     a window (at most 9) are added in bytes and compared with the same
//     limit the reference uses for that many rows;
//   - dilation: the OR of the nine bytes of the window.
// The first and last column (a window two columns wide) are computed one by
// one by the same rules, and rows shorter than two vectors go through the
// reference. The last vector of a row is taken again ending at the row's end
// rather than read past it; it rewrites a few outputs with the same values.
#include <emmintrin.h>

#include "segmentation/mask_kernels.h"
#include "segmentation/motion_mask.h"

namespace upflow {
namespace {

using Vector = __m128i;
constexpr int32_t kLanes = 16;

inline Vector Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Vector*>(p)); }
inline void Store(uint8_t* p, Vector v) { _mm_storeu_si128(reinterpret_cast<Vector*>(p), v); }
inline bool AnySet(Vector v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF; }

inline Vector ChangedBytes(Vector a, Vector b) {
    const Vector difference = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    const Vector excess = _mm_subs_epu8(difference, _mm_set1_epi8(kMotionThreshold));
    // 0xFF where the excess is not zero.
    return _mm_xor_si128(_mm_cmpeq_epi8(excess, _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// The vector of each lane's left (right) neighbour column, from the vectors
// of columns before and after.
inline Vector FromLeft(Vector previous, Vector current) {
    return _mm_or_si128(_mm_slli_si128(current, 1), _mm_srli_si128(previous, 15));
}
inline Vector FromRight(Vector current, Vector next) {
    return _mm_or_si128(_mm_srli_si128(current, 1), _mm_slli_si128(next, 15));
}

bool DifferenceRowSse2(const uint8_t* previous, const uint8_t* current, uint8_t* out, int32_t width) {
    if (width < kLanes) return DifferenceRowReference(previous, current, out, width);
    Vector any = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + kLanes <= width; x += kLanes) {
        const Vector changed = ChangedBytes(Load(previous + x), Load(current + x));
        Store(out + x, changed);
        any = _mm_or_si128(any, changed);
    }
    if (x < width) {
        x = width - kLanes;
        const Vector changed = ChangedBytes(Load(previous + x), Load(current + x));
        Store(out + x, changed);
        any = _mm_or_si128(any, changed);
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
            const Vector one = _mm_set1_epi8(1);
            Vector counts = _mm_min_epu8(Load(middle + x), one);
            if constexpr (kAbove) counts = _mm_add_epi8(counts, _mm_min_epu8(Load(above + x), one));
            if constexpr (kBelow) counts = _mm_add_epi8(counts, _mm_min_epu8(Load(below + x), one));
            return counts;
        } else {
            Vector bits = Load(middle + x);
            if constexpr (kAbove) bits = _mm_or_si128(bits, Load(above + x));
            if constexpr (kBelow) bits = _mm_or_si128(bits, Load(below + x));
            return bits;
        }
    }
    // Windows of columns x .. x + kLanes - 1 from the column vectors of the
    // columns left of each, of each, and right of each.
    Vector Combine(Vector left, Vector centre, Vector right) const {
        if constexpr (kMajority) {
            const Vector sum = _mm_add_epi8(_mm_add_epi8(left, centre), right);
            // Sums of at most 9 against the limit for kRows rows.
            return _mm_cmpgt_epi8(sum, _mm_set1_epi8(static_cast<char>((3 * kRows) / 2)));
        } else {
            return _mm_or_si128(_mm_or_si128(left, centre), right);
        }
    }
    // Full windows of columns x .. x + kLanes - 1 (x >= 1), loaded anew.
    Vector Full(int32_t x) const { return Combine(Columns(x - 1), Columns(x), Columns(x + 1)); }
    // Needs width >= kLanes + 2. Each column vector is loaded once and its
    // neighbours' are shifted in from the vectors beside it; column 0 comes
    // out wrong there (no column left of it) and is written again as an edge.
    bool Row(uint8_t* out, int32_t width) const {
        const int32_t end = width - 1;  // one past the last full window
        Vector any = _mm_setzero_si128();
        Vector previous = _mm_setzero_si128();
        Vector current = Columns(0);
        int32_t x = 0;
        for (; x + 2 * kLanes <= width; x += kLanes) {
            const Vector next = Columns(x + kLanes);
            const Vector v = Combine(FromLeft(previous, current), current, FromRight(current, next));
            Store(out + x, v);
            any = _mm_or_si128(any, v);
            previous = current;
            current = next;
        }
        // The rest, loaded anew; the last vector ends at the last full window.
        if (x == 0) x = 1;
        for (; x + kLanes <= end; x += kLanes) {
            const Vector v = Full(x);
            Store(out + x, v);
            any = _mm_or_si128(any, v);
        }
        if (x < end) {
            const Vector v = Full(end - kLanes);
            Store(out + end - kLanes, v);
            any = _mm_or_si128(any, v);
        }
        out[0] = Edge(0);
        out[width - 1] = Edge(width - 2);
        return AnySet(any) || (out[0] | out[width - 1]) != 0;
    }
};

template <bool kMajority>
bool WindowRowSse2(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out,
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

int32_t FirstSetSse2(const uint8_t* row, int32_t from, int32_t width) {
    int32_t x = from < 0 ? 0 : from;
    const Vector zero = _mm_setzero_si128();
    for (; x + kLanes <= width; x += kLanes) {
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load(row + x), zero)));
        if (zeros != 0xFFFFu) return x + __builtin_ctz(~zeros);
    }
    return FirstSetReference(row, x, width);
}

}  // namespace

void FillSegmentationKernelsSse2(SegmentationKernels& kernels) {
    kernels.differenceRow = DifferenceRowSse2;
    kernels.majorityRow = WindowRowSse2<true>;
    kernels.dilateRow = WindowRowSse2<false>;
    kernels.firstSet = FirstSetSse2;
}

}  // namespace upflow
