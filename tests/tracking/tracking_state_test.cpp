/*
 * Pins down the shared building blocks of the tracking stages: the list reset, the wall clock, the
 * small integer sort and the box arithmetic. Apart from the reset and clock tests, each test walks
 * a table of inputs with expected results, so a new edge case is a new row. The rows favour
 * boundaries, such as touching edges, odd or negative sizes and sums that pass the 32-bit range.
 * No flow field is needed, because these helpers work on plain integers and boxes.
 */
#include "tracking/tracking_state.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <climits>
#include <vector>

#include "tracking_fixtures.h"

namespace upflow {
namespace {

using testing_tracking::Box;

TEST(TrackingStateTest, AllocationResetsListsButKeepsRingPositionAndLevel) {
    TrackingState state;
    // Everything is first filled with values a reset would not leave, so a field that allocation
    // skips shows up in the checks below.
    for (HistorySlot& slot : state.history.slots) {
        slot.count = 7;
    }
    state.work.count = 13;
    state.confirmed.count = 4;
    state.tracked.count = 9;
    for (int32_t k = 0; k < kListCapacity; ++k) {
        state.tracked.startTime[k] = 1000 + k;
        state.release.indices[k] = k;
    }
    // These two must survive. The ring position is stepped before a slot is written, so after this
    // call the next frame would take slot 4.
    state.history.writeIndex = 3;
    state.confirmCount = 5;

    EXPECT_EQ(AllocateTrackingLists(state), 0);

    for (const HistorySlot& slot : state.history.slots) {
        EXPECT_EQ(slot.count, 0);
    }
    EXPECT_EQ(state.work.count, 0);
    EXPECT_EQ(state.confirmed.count, 0);
    EXPECT_EQ(state.tracked.count, 0);
    for (int32_t k = 0; k < kListCapacity; ++k) {
        EXPECT_EQ(state.tracked.startTime[k], 0);
        // The marker for an unused entry is -1, because 0 is a valid position in the tracked list.
        EXPECT_EQ(state.release.indices[k], -1);
    }
    EXPECT_EQ(state.history.writeIndex, 3);
    EXPECT_EQ(state.confirmCount, 5);
}

// The clock under test is bracketed by two direct readings. The bounds are inclusive and no exact
// value is expected, since the second may tick over between the calls.
TEST(TrackingStateTest, WallClockIsTheSecondsOfTimeOfDay) {
    timeval before{};
    timeval after{};
    gettimeofday(&before, nullptr);
    const int32_t seconds = WallClockSeconds();
    gettimeofday(&after, nullptr);
    EXPECT_GE(seconds, static_cast<int32_t>(before.tv_sec));
    EXPECT_LE(seconds, static_cast<int32_t>(after.tv_sec));
}

TEST(SortIntsTest, SortsAscendingInPlace) {
    struct Case {
        std::vector<int32_t> values;
        int32_t n;
        std::vector<int32_t> expected;
    } kCases[] = {
        {{5, -1, 5, 2}, 4, {-1, 2, 5, 5}},
        {{4, 3, 2, 1}, 4, {1, 2, 3, 4}},
        {{1, 2, 3, 4}, 4, {1, 2, 3, 4}},
        {{INT32_MAX, 0, INT32_MIN, -1}, 4, {INT32_MIN, -1, 0, INT32_MAX}},
        {{3, 2, 1, 0}, 3, {1, 2, 3, 0}},  // only the first n take part
        {{9, 1}, 1, {9, 1}},
        {{9, 1}, 0, {9, 1}},
    };
    // The reference is not const because the sort overwrites the row's own values. Whole vectors
    // are compared, so an element beyond n that moved would fail: with n = 3, the trailing 0 must
    // stay last although it is the smallest.
    for (Case& c : kCases) {
        SortInts(c.values.data(), c.n);
        EXPECT_EQ(c.values, c.expected) << "n " << c.n;
    }
}

// The half size is truncated before it is added to the origin: 10 + (-5 / 2) = 10 - 2 = 8, where
// rounding down would give 7.
TEST(BoxArithmeticTest, CentresTruncateTowardZero) {
    struct Case {
        ObjectRect box;
        int32_t centreRow;
        int32_t centreColumn;
    } kCases[] = {
        {Box(50, 100, 20, 40), 120, 60},
        {Box(50, 100, 21, 41), 120, 60},
        {Box(0, 0, 1, 1), 0, 0},
        {Box(10, 10, -5, -5), 8, 8},  // -5 / 2 is -2
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(CentreRow(c.box), c.centreRow);
        EXPECT_EQ(CentreColumn(c.box), c.centreColumn);
    }
}

// Touching boxes meet with area 0. The factor test is strict: the smaller box's area must be less
// than factor times the shared area, so 100 against 3 x 25 = 75 fails while 100 against 10 x 25 =
// 250 passes.
TEST(BoxArithmeticTest, MeetIntersectAndOverlapByFactor) {
    struct Case {
        ObjectRect a;
        ObjectRect b;
        bool meet;
        int32_t area;  // checked only for boxes that meet
        bool byFactor3;
        bool byFactor10;
    } kCases[] = {
        {Box(0, 0, 10, 10), Box(5, 5, 10, 10), true, 25, false, true},
        {Box(0, 0, 10, 10), Box(10, 0, 5, 10), true, 0, false, false},   // touching sides
        {Box(0, 0, 10, 10), Box(0, 10, 10, 5), true, 0, false, false},   // touching top/bottom
        {Box(0, 0, 10, 10), Box(10, 10, 4, 4), true, 0, false, false},   // touching corners
        {Box(0, 0, 10, 10), Box(11, 0, 5, 5), false, 0, false, false},
        {Box(0, 0, 10, 10), Box(0, 11, 5, 5), false, 0, false, false},
        {Box(0, 0, 10, 10), Box(2, 2, 3, 3), true, 9, true, true},       // 9 < 27
        {Box(0, 0, 10, 10), Box(5, 0, 10, 10), true, 50, true, true},    // 100 < 150
        {Box(0, 0, 10, 10), Box(7, 0, 10, 10), true, 30, false, true},   // 100 < 90 fails
        {Box(0, 0, 30, 10), Box(20, 0, 30, 10), true, 100, false, true}, // 300 < 300 fails
        {Box(0, 0, 10, 10), Box(9, 0, 10, 10), true, 10, false, false},  // 100 < 100 fails
        {Box(0, 0, 10, 10), Box(8, 0, 10, 10), true, 20, false, true},   // 100 < 200
        // Edges that pass the 32-bit limit wrap as they do on the target.
        {Box(INT32_MAX - 5, 0, 10, 10), Box(0, 0, 10, 10), false, 0, false, false},
    };
    // Each pair is tried in both orders, as the result must not depend on which box comes first.
    for (const Case& c : kCases) {
        for (const bool swapped : {false, true}) {
            const ObjectRect& a = swapped ? c.b : c.a;
            const ObjectRect& b = swapped ? c.a : c.b;
            SCOPED_TRACE(::testing::Message() << "(" << a.x << "," << a.y << "," << a.width
                                              << "," << a.height << ") vs (" << b.x << ","
                                              << b.y << "," << b.width << "," << b.height << ")");
            EXPECT_EQ(BoxesMeet(a, b), c.meet);
            if (c.meet) {
                EXPECT_EQ(IntersectionArea(a, b), c.area);
            }
            EXPECT_EQ(OverlapByFactor(a, b, 3), c.byFactor3);
            EXPECT_EQ(OverlapByFactor(a, b, 10), c.byFactor10);
        }
    }
}

TEST(BoxArithmeticTest, UpperHalfIsCutToTheFrame) {
    struct Case {
        ObjectRect box;
        PixelSpan span;  // rows [begin, end), columns [begin, end)
        bool empty;
    } kCases[] = {
        {Box(50, 100, 20, 40), {100, 120, 50, 70}, false},
        {Box(50, 100, 20, 41), {100, 120, 50, 70}, false},  // middle row 120 left out
        {Box(0, 10, 4, 5), {10, 12, 0, 4}, false},          // rows 10 and 11
        {Box(0, 10, 4, 2), {10, 11, 0, 4}, false},
        {Box(0, 10, 4, 1), {10, 10, 0, 4}, true},
        {Box(0, 10, 4, 0), {10, 10, 0, 4}, true},
        {Box(0, 10, 0, 40), {10, 30, 0, 0}, true},
        {Box(470, 100, 40, 40), {100, 120, 470, 480}, false},
        {Box(-5, -10, 20, 30), {0, 5, 0, 15}, false},
        {Box(0, 260, 10, 40), {260, 272, 0, 10}, false},
        {Box(-1000, -1000, 3000, 3000), {0, 272, 0, 480}, false},
        {Box(500, 300, 10, 40), {272, 272, 480, 480}, true},
        {Box(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX), {272, 0, 480, 0}, true},
        {Box(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), {0, 0, 0, 0}, true},
    };
    for (const Case& c : kCases) {
        const PixelSpan span = UpperHalfInFrame(c.box);
        SCOPED_TRACE(::testing::Message() << "box (" << c.box.x << "," << c.box.y << ","
                                          << c.box.width << "," << c.box.height << ")");
        // An empty span may have its begin past its end, as in {272, 0, 480, 0}, where the end
        // sums wrap negative and are cut to 0. Testing begin and end only for equality would miss
        // that.
        EXPECT_EQ(IsEmpty(span), c.empty);
        // The bounds are compared for empty spans too, so the clamping itself is fixed: rows 300
        // to 320 both become 272.
        EXPECT_EQ(span.rowBegin, c.span.rowBegin);
        EXPECT_EQ(span.rowEnd, c.span.rowEnd);
        EXPECT_EQ(span.columnBegin, c.span.columnBegin);
        EXPECT_EQ(span.columnEnd, c.span.columnEnd);
    }
}

}  // namespace
}  // namespace upflow
