/*
 * Provides the clock, the list reset and the integer box arithmetic that the tracking stages
 * share. Edges and centres come from wrapping sums, BoxesMeet compares those edges, and
 * OverlapByFactor asks BoxesMeet before it uses IntersectionArea. The box functions keep no state;
 * the reset writes only into the state it is given.
 */
#include "tracking/tracking_state.h"

#include <sys/time.h>

namespace upflow {

namespace {

// Two's-complement sums and products: the same bits a 32-bit machine gives,
// without signed overflow.
int32_t WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t WrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int32_t WrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
    return value < low ? low : (value > high ? high : value);
}

}  // namespace

int32_t WallClockSeconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Only the low 32 bits of the seconds are kept; hold times compare the
    // difference unsigned, so the wrap in 2038 does no harm.
    return static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec));
}

// Setting the counts is what empties the lists: old box records stay in the arrays, so readers
// must stop at count.
int AllocateTrackingLists(TrackingState& state) {
    for (HistorySlot& slot : state.history.slots) {
        slot.count = 0;
    }
    state.work.count = 0;
    state.confirmed.count = 0;
    state.tracked.count = 0;
    for (int32_t k = 0; k < kListCapacity; ++k) {
        state.tracked.startTime[k] = 0;
        state.release.indices[k] = -1;
    }
    return 0;
}

// Each pass carries the largest remaining value to the end, so the next pass stops one place
// earlier.
void SortInts(int32_t* values, int32_t n) {
    for (int32_t pass = 1; pass < n; ++pass) {
        for (int32_t j = 0; j < n - pass; ++j) {
            if (values[j] > values[j + 1]) {
                const int32_t swap = values[j];
                values[j] = values[j + 1];
                values[j + 1] = swap;
            }
        }
    }
}

int32_t RightEdge(const ObjectRect& box) { return WrapAdd(box.x, box.width); }
int32_t BottomEdge(const ObjectRect& box) { return WrapAdd(box.y, box.height); }
int32_t CentreRow(const ObjectRect& box) { return WrapAdd(box.y, box.height / 2); }
int32_t CentreColumn(const ObjectRect& box) { return WrapAdd(box.x, box.width / 2); }
int32_t BoxArea(const ObjectRect& box) { return WrapMul(box.width, box.height); }

bool BoxesMeet(const ObjectRect& a, const ObjectRect& b) {
    return a.x <= RightEdge(b) && RightEdge(a) >= b.x && a.y <= BottomEdge(b) &&
           BottomEdge(a) >= b.y;
}

int32_t IntersectionArea(const ObjectRect& a, const ObjectRect& b) {
    // Of the four sorted edges along an axis, the middle two bound the overlap.
    int32_t columns[4] = {a.x, RightEdge(a), b.x, RightEdge(b)};
    int32_t rows[4] = {a.y, BottomEdge(a), b.y, BottomEdge(b)};
    SortInts(columns, 4);
    SortInts(rows, 4);
    // Columns 10 to 30 and 25 to 45 sort to 10, 25, 30, 45: width 5. For 10 to 30 and 40 to 60
    // this would return the gap, 10.
    const int32_t overlapWidth = WrapSub(columns[2], columns[1]);
    const int32_t overlapHeight = WrapSub(rows[2], rows[1]);
    return WrapMul(overlapWidth, overlapHeight);
}

bool OverlapByFactor(const ObjectRect& a, const ObjectRect& b, int32_t factor) {
    if (!BoxesMeet(a, b)) {
        return false;
    }
    const int32_t areaA = BoxArea(a);
    const int32_t areaB = BoxArea(b);
    const int32_t smaller = areaA < areaB ? areaA : areaB;
    // Two 20 x 20 boxes sharing 5 x 20 pixels compare 400 with 300 at factor 3 and fail, but with
    // 1000 at factor 10 and pass.
    return smaller < WrapMul(factor, IntersectionArea(a, b));
}

PixelSpan UpperHalfInFrame(const ObjectRect& box) {
    PixelSpan span;
    // Ends are exclusive, so they clamp to the full size, not the last index. A box at y 300 gets
    // 272 twice, an empty span.
    span.rowBegin = Clamp(box.y, 0, kFrameHeight);
    span.rowEnd = Clamp(CentreRow(box), 0, kFrameHeight);
    span.columnBegin = Clamp(box.x, 0, kFrameWidth);
    span.columnEnd = Clamp(RightEdge(box), 0, kFrameWidth);
    return span;
}

}  // namespace upflow
