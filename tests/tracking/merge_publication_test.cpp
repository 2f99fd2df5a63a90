/*
 * Checks how confirmed boxes join the tracked list and how that list is copied to the result
 * block. A test fills the confirmed and tracked lists, calls MergeAndPublish and then looks at
 * tags, start times and published records. A box joins only if it is tall enough for its row, does
 * not overlap a tracked object too much and finds a free place among ten. The fixture's state and
 * result block live for a whole test, so loops that need an empty list rebuild the state
 * themselves, while the block keeps what earlier calls wrote.
 */
#include "tracking/merge_publication.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tracking/tracked_release.h"
#include "tracking_fixtures.h"

namespace upflow {
namespace {

using testing_tracking::Box;
using testing_tracking::FlowPlane;
using testing_tracking::FreshState;
using testing_tracking::SameRecord;
using testing_tracking::TestClock;
using testing_tracking::Track;

constexpr int32_t kNow = 7000;

class MergeAndPublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestClock::Reset(kNow);
        // A non-zero pattern, so that a stray write of zeros beyond the published records would
        // show up against the copy taken next.
        std::memset(&results, 0xA5, sizeof(results));
        before = results;
    }

    // Appends without a bounds check, so a test must stay within the capacity of the confirmed
    // list.
    void Confirm(const ObjectRect& box) {
        state.confirmed.objects[state.confirmed.count] = box;
        ++state.confirmed.count;
    }

    // Tests use pixelCount as a tag to tell boxes apart; the tags come back in list order.
    std::vector<int32_t> TrackedTags() const {
        std::vector<int32_t> tags;
        for (int32_t k = 0; k < state.tracked.count; ++k) {
            tags.push_back(state.tracked.objects[k].pixelCount);
        }
        return tags;
    }

    // Records at and beyond resultCount hold the bytes they held before.
    void ExpectStaleRecordsUntouched(int32_t from) {
        // Compares with the fill from SetUp, so from must lie past the records that earlier calls
        // in the same test have published.
        for (int32_t k = from; k < kListCapacity; ++k) {
            EXPECT_EQ(std::memcmp(&results.results[k], &before.results[k], sizeof(ObjectRect)), 0)
                << "record " << k;
        }
    }

    TrackingState state = FreshState();
    ResultBlock results{};
    ResultBlock before{};
};

// The divisions drop the remainder: height 39 at y 100 gives centre row 100 + 19 = 119 and a limit
// of 119 / 3 = 39, so it passes, although 3 x 39 = 117 is less than 119.
TEST_F(MergeAndPublishTest, BoxMustBeAtLeastAThirdOfItsCentreRowTall) {
    struct Case {
        ObjectRect box;
        bool appended;
    } kCases[] = {
        {Box(0, 100, 20, 40), true},   // centre row 120: 40 >= 40
        {Box(0, 100, 20, 39), true},   // centre row 119: 39 >= 39
        {Box(0, 100, 20, 38), false},  // 38 < 39
        {Box(0, 0, 20, 10), true},     // centre row 5
        {Box(0, 200, 20, 10), false},  // centre row 205: 10 < 68
    };
    for (const Case& c : kCases) {
        // The boxes share a corner of the frame or overlap, so one left from the previous case
        // could keep the next out for the wrong reason.
        state = FreshState();
        Confirm(c.box);
        MergeAndPublish(state, &results);
        EXPECT_EQ(state.tracked.count, c.appended ? 1 : 0)
            << "y " << c.box.y << " height " << c.box.height;
    }
}

// A box is skipped when its area is less than ten times the intersection. The 3 x 3 box shows that
// the tracked object's area is not the one used: 9 < 90 skips it, while 100 < 90 would not.
TEST_F(MergeAndPublishTest, BoxAlreadyTrackedByFactorTenIsSkipped) {
    struct Case {
        ObjectRect confirmed;
        bool appended;
    } kCases[] = {
        {Box(9, 0, 10, 10, 2), true},    // intersection 10: 100 < 100 fails
        {Box(8, 0, 10, 10, 2), false},   // intersection 20: 100 < 200
        {Box(10, 0, 10, 10, 2), true},   // only touching
        {Box(2, 2, 3, 3, 2), false},     // inside: 9 < 90
        {Box(0, 0, 10, 10, 2), false},
    };
    for (const Case& c : kCases) {
        state = FreshState();
        // Start time 100 differs from the clock's 7000, so a restamp would be noticed.
        Track(state, Box(0, 0, 10, 10, 1), 100);
        Confirm(c.confirmed);

        MergeAndPublish(state, &results);

        const std::vector<int32_t> expected =
            c.appended ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1};
        EXPECT_EQ(TrackedTags(), expected) << "confirmed x " << c.confirmed.x;
        // The tracked object is neither refreshed nor restamped.
        EXPECT_TRUE(SameRecord(state.tracked.objects[0], Box(0, 0, 10, 10, 1)));
        EXPECT_EQ(state.tracked.startTime[0], 100);
    }
}

// The second box overlaps the first by 9 x 10 = 90, and 100 < 900 skips it. This works only if the
// check also covers objects appended earlier in the call.
TEST_F(MergeAndPublishTest, BoxesAppendedInTheSameCallCountAsTracked) {
    Confirm(Box(0, 0, 10, 10, 1));
    Confirm(Box(1, 0, 10, 10, 2));

    MergeAndPublish(state, &results);

    EXPECT_EQ(TrackedTags(), std::vector<int32_t>{1});
}

TEST_F(MergeAndPublishTest, StopsWhenTenObjectsAreTracked) {
    for (int32_t i = 0; i < 9; ++i) {
        Track(state, Box(45 * i, 0, 40, 40, i), 100 + i);
    }
    // These three are tall enough (centre row 120, limit 40) and overlap nothing, so only the full
    // list can keep the last two out.
    Confirm(Box(0, 100, 40, 40, 20));
    Confirm(Box(100, 100, 40, 40, 21));
    Confirm(Box(200, 100, 40, 40, 22));

    MergeAndPublish(state, &results);

    EXPECT_EQ(TrackedTags(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 20}));
    EXPECT_EQ(results.resultCount, kListCapacity);
}

TEST_F(MergeAndPublishTest, EveryAppendReadsTheClockAnew) {
    // The clock advances by 1 per read, so start times reveal extra reads: if the skipped
    // duplicate read it too, tag 3 would start at kNow + 2.
    TestClock::Reset(kNow, 1);
    Confirm(Box(0, 0, 10, 10, 1));
    Confirm(Box(0, 0, 10, 10, 2));    // the same object again
    Confirm(Box(100, 0, 10, 10, 3));
    Confirm(Box(200, 200, 10, 5, 4)); // too short for its row
    Confirm(Box(300, 0, 10, 10, 5));

    MergeAndPublish(state, &results);

    EXPECT_EQ(TrackedTags(), (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(state.tracked.startTime[0], kNow);
    EXPECT_EQ(state.tracked.startTime[1], kNow + 1);
    EXPECT_EQ(state.tracked.startTime[2], kNow + 2);
    EXPECT_EQ(TestClock::reads, 3);
}

TEST_F(MergeAndPublishTest, PublishesWholeRecordsAndLeavesTheRestAlone) {
    // The counts must ascend: the block is not refilled between rounds, and a smaller count after
    // a larger one would find published records where the fill is expected.
    for (const int32_t count : {0, 3, 10}) {
        state = FreshState();
        for (int32_t i = 0; i < count; ++i) {
            Track(state, Box(45 * i, 0, 40, 40, 50 + i), 100);
        }

        MergeAndPublish(state, &results);

        ASSERT_EQ(results.resultCount, count);
        for (int32_t k = 0; k < count; ++k) {
            EXPECT_TRUE(SameRecord(results.results[k], state.tracked.objects[k])) << "record " << k;
        }
        ExpectStaleRecordsUntouched(count);
    }
}

// Four objects out, one cleared in the next frame: three are published and
// the fourth place still shows the record of the frame before.
TEST_F(MergeAndPublishTest, ShorterListLeavesTheOldRecordBehindIt) {
    FlowPlane flow;
    for (int32_t i = 0; i < 4; ++i) {
        Track(state, Box(45 * i, 0, 40, 40, i), kNow);
    }
    MergeAndPublish(state, &results);
    ASSERT_EQ(results.resultCount, 4);

    state.confirmed.count = 0;
    // Mask bit 0 releases object 0 and the others move down one place, so tags 1, 2, 3 now stand
    // at 0, 1, 2.
    ReleaseTrackedObjects(state, flow.View(), 255, 8, 0x01);
    MergeAndPublish(state, &results);

    ASSERT_EQ(results.resultCount, 3);
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(results.results[k].pixelCount, k + 1);
    }
    // Tag 3 is now in the block twice, at record 2 and as the leftover at record 3; only
    // resultCount tells a reader where the list ends.
    EXPECT_TRUE(SameRecord(results.results[3], Box(135, 0, 40, 40, 3)));
    ExpectStaleRecordsUntouched(4);
}

}  // namespace
}  // namespace upflow
