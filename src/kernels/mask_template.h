// The loops of the motion mask's row-kernel twins and of the blob scan's
// search, written once for every instruction set. Internal to the twins: only
// x86/mask_<set>.cpp and neon/mask_neon.cpp include it.
//
// What they reorganise: Ops::kLanes pixels of a row per vector instead of four
// per 32-bit word. Every kernel here is integer arithmetic on bytes with no
// carry between pixels, so each pixel's result is the reference's whatever
// the lane it falls in:
//   - difference: 0xFF where |a - b| > kMotionThreshold (Ops::ChangedBytes);
//   - majority: each non-zero byte counts 1, the nine counts of a window (at
//     most 9) are added in bytes and compared with the same limit the
//     reference uses for that many rows;
//   - dilation: the OR of the nine bytes of the window.
// The first and last column (a window two columns wide) are computed one by
// one by the same rules, and rows shorter than two vectors go through the
// reference. The last vector of a row is taken again ending at the row's end
// rather than read past it; it rewrites a few outputs with the same values.
//
// Each instruction set's file defines an `Ops` struct of its intrinsics in an
// anonymous namespace and fills its table with FillRowKernels<Ops>. The
// templates are instantiated there and nowhere else: their instantiations
// take the internal linkage of their Ops, so code built for one set's
// compiler options (-mavx2) cannot be merged into another set's or the
// generic code. Nothing here may be a non-template inline function that
// touches vectors.
//
// An Ops provides:
//   Vector, kLanes                        the vector type, its bytes
//   Zero(), Load(p), Store(p, v)          unaligned loads and stores
//   Or(a, b), Add(a, b)                   per byte, Add wrapping
//   AnySet(v)                             whether any byte is not 0
//   ChangedBytes(previous, current)       0xFF where |a - b| > kMotionThreshold
//   Count(v)                              1 where the byte is not 0, else 0
//   Exceeds(counts, limit)                0xFF where a count (< 128) > limit
//   FromLeft(previous, current)           each lane's left neighbour column,
//   FromRight(current, next)              right neighbour column, from the
//                                         vectors before and after
//   FirstSetIn(row, x, v, width)          the first set x, given that v, the
//                                         vector at row + x, has a set byte
// and may provide steps wider than a vector where its loads allow them:
//   ChangedPair(previous, current, out)   difference of 2 * kLanes pixels,
//                                         stored; returns a vector whose
//                                         bytes are set where any was
//   SkipClear(row, x, width)              skips all-zero bytes from x, returns
//                                         an x at or before the first set byte
#pragma once

#include <cstdint>

#include "kernels/mask_kernels.h"

namespace upflow::mask_twins {

template <class Ops>
bool DifferenceRow(const uint8_t* previous, const uint8_t* current, uint8_t* out, int32_t width) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    if (width < kLanes) return DifferenceRowReference(previous, current, out, width);
    Vector any = Ops::Zero();
    int32_t x = 0;
    if constexpr (requires { Ops::ChangedPair(previous, current, out); }) {
        for (; x + 2 * kLanes <= width; x += 2 * kLanes) {
            any = Ops::Or(any, Ops::ChangedPair(previous + x, current + x, out + x));
        }
    }
    for (; x + kLanes <= width; x += kLanes) {
        const Vector changed = Ops::ChangedBytes(Ops::Load(previous + x), Ops::Load(current + x));
        Ops::Store(out + x, changed);
        any = Ops::Or(any, changed);
    }
    if (x < width) {
        x = width - kLanes;
        const Vector changed = Ops::ChangedBytes(Ops::Load(previous + x), Ops::Load(current + x));
        Ops::Store(out + x, changed);
        any = Ops::Or(any, changed);
    }
    return Ops::AnySet(any);
}

// One window row, with the rows that exist known at compile time.
template <class Ops, bool kMajority, bool kAbove, bool kBelow>
struct Window {
    using Vector = typename Ops::Vector;
    static constexpr int32_t kLanes = Ops::kLanes;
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
            Vector counts = Ops::Count(Ops::Load(middle + x));
            if constexpr (kAbove) counts = Ops::Add(counts, Ops::Count(Ops::Load(above + x)));
            if constexpr (kBelow) counts = Ops::Add(counts, Ops::Count(Ops::Load(below + x)));
            return counts;
        } else {
            Vector bits = Ops::Load(middle + x);
            if constexpr (kAbove) bits = Ops::Or(bits, Ops::Load(above + x));
            if constexpr (kBelow) bits = Ops::Or(bits, Ops::Load(below + x));
            return bits;
        }
    }
    // Windows of columns x .. x + kLanes - 1 from the column vectors of the
    // columns left of each, of each, and right of each.
    Vector Combine(Vector left, Vector centre, Vector right) const {
        if constexpr (kMajority) {
            const Vector sum = Ops::Add(Ops::Add(left, centre), right);
            // Sums of at most 9 against the limit for kRows rows.
            return Ops::Exceeds(sum, static_cast<uint8_t>((3 * kRows) / 2));
        } else {
            return Ops::Or(Ops::Or(left, centre), right);
        }
    }
    // Full windows of columns x .. x + kLanes - 1 (x >= 1), loaded anew.
    Vector Full(int32_t x) const { return Combine(Columns(x - 1), Columns(x), Columns(x + 1)); }
    // Needs width >= kLanes + 2. Each column vector is loaded once and its
    // neighbours' are shifted in from the vectors beside it; column 0 comes
    // out wrong there (no column left of it) and is written again as an edge.
    bool Row(uint8_t* out, int32_t width) const {
        const int32_t end = width - 1;  // one past the last full window
        Vector any = Ops::Zero();
        Vector previous = Ops::Zero();
        Vector current = Columns(0);
        int32_t x = 0;
        // Two vectors a step, so that the column vectors change roles
        // without a move for each.
        for (; x + 3 * kLanes <= width; x += 2 * kLanes) {
            const Vector next = Columns(x + kLanes);
            const Vector after = Columns(x + 2 * kLanes);
            const Vector v =
                Combine(Ops::FromLeft(previous, current), current, Ops::FromRight(current, next));
            const Vector w = Combine(Ops::FromLeft(current, next), next, Ops::FromRight(next, after));
            Ops::Store(out + x, v);
            Ops::Store(out + x + kLanes, w);
            any = Ops::Or(any, Ops::Or(v, w));
            previous = next;
            current = after;
        }
        for (; x + 2 * kLanes <= width; x += kLanes) {
            const Vector next = Columns(x + kLanes);
            const Vector v =
                Combine(Ops::FromLeft(previous, current), current, Ops::FromRight(current, next));
            Ops::Store(out + x, v);
            any = Ops::Or(any, v);
            previous = current;
            current = next;
        }
        // The rest, loaded anew; the last vector ends at the last full window.
        if (x == 0) x = 1;
        for (; x + kLanes <= end; x += kLanes) {
            const Vector v = Full(x);
            Ops::Store(out + x, v);
            any = Ops::Or(any, v);
        }
        if (x < end) {
            const Vector v = Full(end - kLanes);
            Ops::Store(out + end - kLanes, v);
            any = Ops::Or(any, v);
        }
        out[0] = Edge(0);
        out[width - 1] = Edge(width - 2);
        return Ops::AnySet(any) || (out[0] | out[width - 1]) != 0;
    }
};

template <class Ops, bool kMajority>
bool WindowRow(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out,
               int32_t width) {
    if (width < Ops::kLanes + 2) {
        return kMajority ? MajorityRowReference(above, middle, below, out, width)
                         : DilateRowReference(above, middle, below, out, width);
    }
    if (above != nullptr && below != nullptr) {
        return Window<Ops, kMajority, true, true>{above, middle, below}.Row(out, width);
    }
    if (above != nullptr) return Window<Ops, kMajority, true, false>{above, middle, below}.Row(out, width);
    if (below != nullptr) return Window<Ops, kMajority, false, true>{above, middle, below}.Row(out, width);
    return Window<Ops, kMajority, false, false>{above, middle, below}.Row(out, width);
}

template <class Ops>
int32_t FirstSet(const uint8_t* row, int32_t from, int32_t width) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    int32_t x = from < 0 ? 0 : from;
    if constexpr (requires { Ops::SkipClear(row, x, width); }) x = Ops::SkipClear(row, x, width);
    for (; x + kLanes <= width; x += kLanes) {
        const Vector v = Ops::Load(row + x);
        if (Ops::AnySet(v)) return Ops::FirstSetIn(row, x, v, width);
    }
    return FirstSetReference(row, x, width);
}

template <class Ops>
void FillRowKernels(SegmentationKernels& kernels) {
    kernels.differenceRow = DifferenceRow<Ops>;
    kernels.majorityRow = WindowRow<Ops, true>;
    kernels.dilateRow = WindowRow<Ops, false>;
    kernels.firstSet = FirstSet<Ops>;
}

}  // namespace upflow::mask_twins
