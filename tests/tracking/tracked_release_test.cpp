#include "tracking/tracked_release.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "tracking_fixtures.h"

namespace upflow {
namespace {

using testing_tracking::Box;
using testing_tracking::FlowPlane;
using testing_tracking::FreshState;
using testing_tracking::TestClock;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kNow = 5000;
constexpr uint8_t kLongHold = 255;

class TrackedReleaseTest : public ::testing::Test {
protected:
    void SetUp() override { TestClock::Reset(kNow); }

    void Track(const ObjectRect& box, int32_t startTime = kNow) {
        testing_tracking::Track(state, box, startTime);
    }

    // Ten boxes side by side, object i tagged i and started at kNow - i.
    void TrackSideBySide(int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            Track(Box(10 + 45 * i, 100, 40, 40, i), kNow - i);
        }
    }

    void Release(uint8_t holdSeconds, uint8_t sensitivity, uint8_t clearMask) {
        ReleaseTrackedObjects(state, flow.View(), holdSeconds, sensitivity, clearMask);
    }

    bool ReleasedOnce(const ObjectRect& box, uint8_t sensitivity) {
        state.tracked.count = 0;
        Track(box);
        Release(kLongHold, sensitivity, 0);
        return state.tracked.count == 0;
    }

    // Tags of the objects left, and checks that each kept its start time.
    std::vector<int32_t> RemainingTags() {
        std::vector<int32_t> tags;
        for (int32_t k = 0; k < state.tracked.count; ++k) {
            const int32_t tag = state.tracked.objects[k].pixelCount;
            tags.push_back(tag);
            EXPECT_EQ(state.tracked.startTime[k], kNow - tag) << "position " << k;
        }
        return tags;
    }

    TrackingState state = FreshState();
    FlowPlane flow;
};

// Probe boxes of width 1 and height 2: the upper half is the single pixel at
// (centre column, centre row - 1), so the mean is that pixel's dy exactly and
// the threshold shows to the last bit: equal keeps, one step above releases.
ObjectRect ProbeBox(int32_t centreRow, int32_t centreColumn) {
    return Box(centreColumn, centreRow - 1, 1, 2);
}

TEST_F(TrackedReleaseTest, DownwardThresholdIsExactAndStrict) {
    struct Case {
        uint8_t sensitivity;
        int32_t centreRow;
        int32_t centreColumn;
        float threshold;
    } kCases[] = {
        {8, 120, 240, 1.1f},
        {200, 120, 240, 1.1f},
        {8, 120, 10, 0x1.ac4444p-1f},   // 1.1 x (1 - 230 / 960), about 0.836
        {8, 120, 470, 0x1.ac4444p-1f},  // the same distance on the right
        // Each row below moves by one step if one rounding point is skipped or
        // taken in the other precision: all in double,
        {0, 65, 240, 0x1.05b05ap+0f},
        // the quotient kept in double,
        {0, 46, 2, 0x1.3854f6p-1f},
        // the + 0.3 in single,
        {0, 13, 0, 0x1.555556p-2f},
        // dropBase kept in double,
        {0, 1, 0, 0x1.ddddep-3f},
        // the edge share rounded to single or the product formed as 1 - d / 960,
        {0, 144, 16, 0x1.74e81cp+0f},
        {8, 29, 166, 0x1.d23bap-2f},
        // the edge shrink in single.
        {0, 1, 8, 0x1.e32d22p-3f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "sensitivity " << int{c.sensitivity} << " centre ("
                                          << c.centreColumn << "," << c.centreRow << ")");
        const ObjectRect box = ProbeBox(c.centreRow, c.centreColumn);
        ASSERT_EQ(CentreRow(box), c.centreRow);
        ASSERT_EQ(CentreColumn(box), c.centreColumn);
        flow.Set(c.centreColumn, c.centreRow - 1, 0.0f, c.threshold);
        EXPECT_FALSE(ReleasedOnce(box, c.sensitivity));
        flow.Set(c.centreColumn, c.centreRow - 1, 0.0f, std::nextafter(c.threshold, kInf));
        EXPECT_TRUE(ReleasedOnce(box, c.sensitivity));
    }
}

// With the centre row equal to the level's divisor the threshold is 1 + 0.3
// in the middle column, so a wrong divisor for any band shows.
TEST_F(TrackedReleaseTest, SensitivityBandsSetTheDivisor) {
    struct Case {
        uint8_t sensitivity;
        int32_t divisor;
    } kCases[] = {
        {0, 90},   {1, 90},   {2, 105},  {3, 105},  {4, 120},  {5, 120},
        {6, 135},  {7, 135},  {8, 150},  {9, 150},  {10, 165}, {11, 165},
        {12, 180}, {13, 180}, {14, 195}, {15, 195}, {16, 150}, {255, 150},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "sensitivity " << int{c.sensitivity});
        const ObjectRect box = ProbeBox(c.divisor, 240);
        flow.Set(240, c.divisor - 1, 0.0f, 1.3f);
        EXPECT_FALSE(ReleasedOnce(box, c.sensitivity));
        flow.Set(240, c.divisor - 1, 0.0f, std::nextafter(1.3f, kInf));
        EXPECT_TRUE(ReleasedOnce(box, c.sensitivity));
    }
}

// Box (230, 100, 20, 40): centre (240, 120), threshold 1.1 at sensitivity 8.
TEST_F(TrackedReleaseTest, MeanIsTakenOverTheUpperHalfOnly) {
    using Paint = void (*)(FlowPlane&);
    struct Case {
        const char* name;
        ObjectRect box;
        Paint paint;
        bool released;
    } kCases[] = {
        {"mean 1.2", Box(230, 100, 20, 40), [](FlowPlane& f) { f.Fill(230, 100, 20, 20, 0, 1.2f); }, true},
        {"mean 1.0", Box(230, 100, 20, 40), [](FlowPlane& f) { f.Fill(230, 100, 20, 20, 0, 1.0f); }, false},
        {"half at 2.4", Box(230, 100, 20, 40), [](FlowPlane& f) { f.Fill(230, 100, 10, 20, 0, 2.4f); }, true},
        {"a quarter at 2.4", Box(230, 100, 20, 40), [](FlowPlane& f) { f.Fill(230, 100, 5, 20, 0, 2.4f); }, false},
        {"lower half only", Box(230, 100, 20, 40), [](FlowPlane& f) { f.Fill(230, 120, 20, 20, 0, 50.0f); }, false},
        {"around the box only",
         Box(230, 100, 20, 40),
         [](FlowPlane& f) {
             f.FillAll(0.0f, 50.0f);
             f.Fill(230, 100, 20, 40, 0, 0.0f);
         },
         false},
        {"middle row of an odd height", Box(230, 100, 20, 41),
         [](FlowPlane& f) { f.Fill(230, 120, 20, 1, 0, 50.0f); }, false},
        {"no upper half", Box(230, 100, 20, 1), [](FlowPlane& f) { f.FillAll(0.0f, 50.0f); }, false},
        {"NaN", Box(230, 100, 20, 40),
         [](FlowPlane& f) { f.Fill(230, 100, 20, 20, 0, std::numeric_limits<float>::quiet_NaN()); },
         false},
        // Centre (240, 120) again. Summed row by row, left to right, in single
        // precision the four pixels give 5 (mean 1.25); any other order or a
        // double sum gives at most 4 (mean 1.0).
        {"summation order", Box(239, 118, 2, 4),
         [](FlowPlane& f) {
             f.Set(239, 118, 0, -1.0f);
             f.Set(240, 118, 0, -16777216.0f);
             f.Set(239, 119, 0, 4.8f);
             f.Set(240, 119, 0, 16777216.0f);
         },
         true},
        // Partly outside the frame: the mean of the pixels inside it.
        {"cut at the right edge", Box(470, 100, 40, 40),
         [](FlowPlane& f) { f.Fill(470, 100, 10, 20, 0, 3.0f); }, true},
        {"covering the whole frame", Box(-1000, -1000, 3000, 3000),
         [](FlowPlane& f) { f.FillAll(0.0f, 3.0f); }, true},
    };
    for (const Case& c : kCases) {
        flow.FillAll(0.0f, 0.0f);
        c.paint(flow);
        EXPECT_EQ(ReleasedOnce(c.box, 8), c.released) << c.name;
    }
}

TEST_F(TrackedReleaseTest, ZeroFlowNeverReleases) {
    const ObjectRect kBoxes[] = {Box(0, 0, 10, 2), Box(0, 145, 120, 127), Box(230, 100, 20, 40)};
    for (int32_t s = 0; s <= 255; ++s) {
        for (const ObjectRect& box : kBoxes) {
            EXPECT_FALSE(ReleasedOnce(box, static_cast<uint8_t>(s))) << "sensitivity " << s;
        }
    }
}

TEST_F(TrackedReleaseTest, DownwardReleasesKeepTheOrderOfTheRest) {
    struct Case {
        int32_t count;
        std::vector<int32_t> moving;
        std::vector<int32_t> remaining;
    } kCases[] = {
        {3, {0, 2}, {1}},
        {5, {1, 3}, {0, 2, 4}},
        {4, {0, 1}, {2, 3}},
        {10, {9}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
        {3, {}, {0, 1, 2}},
    };
    for (const Case& c : kCases) {
        state = FreshState();
        flow.FillAll(0.0f, 0.0f);
        TrackSideBySide(c.count);
        for (const int32_t i : c.moving) {
            flow.Fill(state.tracked.objects[i], 0.0f, 5.0f);
        }

        Release(kLongHold, 8, 0);

        EXPECT_EQ(RemainingTags(), c.remaining) << c.count << " objects";
        for (int32_t k = 0; k < kListCapacity; ++k) {
            EXPECT_EQ(state.release.indices[k], -1) << "release entry " << k;
        }
    }
}

TEST_F(TrackedReleaseTest, HoldTimeComparesTheUnsignedAge) {
    struct Case {
        uint8_t holdSeconds;
        int32_t startTime;
        int32_t now;
        bool removed;
    } kCases[] = {
        {5, 1000, 1005, false},
        {5, 1000, 1006, true},
        {0, 1000, 1000, false},
        {0, 1000, 1001, true},
        {255, 0, 255, false},
        {255, 0, 256, true},
        {255, -5, 250, false},
        {5, 1000, 999, true},  // clock set back: a huge age
        {255, 1000, 0, true},
        {0, INT32_MAX, INT32_MIN, true},  // the second after INT32_MAX
        {1, INT32_MAX, INT32_MIN, false},
        {5, INT32_MAX - 2, INT32_MIN + 2, false},
        {4, INT32_MAX - 2, INT32_MIN + 2, true},
        {255, INT32_MIN, INT32_MAX, true},
        {0, INT32_MIN, INT32_MIN, false},
    };
    for (const Case& c : kCases) {
        state = FreshState();
        TestClock::Reset(c.now);
        Track(Box(10, 10, 20, 20), c.startTime);

        Release(c.holdSeconds, 8, 0);

        EXPECT_EQ(state.tracked.count == 0, c.removed)
            << "hold " << int{c.holdSeconds} << " start " << c.startTime << " now " << c.now;
    }
}

TEST_F(TrackedReleaseTest, ClockIsReadOncePerCall) {
    TestClock::Reset(kNow, 1);  // every read moves the clock on by a second
    for (int32_t i = 0; i < kListCapacity; ++i) {
        Track(Box(10 + 45 * i, 100, 40, 40, i), kNow);
    }

    Release(0, 8, 0);

    EXPECT_EQ(TestClock::reads, 1);
    EXPECT_EQ(state.tracked.count, kListCapacity);
}

TEST_F(TrackedReleaseTest, ClearMaskRemovesByPosition) {
    struct Case {
        int32_t count;
        uint8_t clearMask;
        std::vector<int32_t> remaining;
    } kCases[] = {
        {4, 0x05, {1, 3}},
        {10, 0xFF, {8, 9}},  // positions 8 and 9 have no bit
        {10, 0x80, {0, 1, 2, 3, 4, 5, 6, 8, 9}},
        {10, 0x01, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {3, 0xF8, {0, 1, 2}},
        {10, 0x00, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : kCases) {
        state = FreshState();
        TrackSideBySide(c.count);

        Release(kLongHold, 8, c.clearMask);

        EXPECT_EQ(RemainingTags(), c.remaining) << "mask " << int{c.clearMask};
    }
}

TEST_F(TrackedReleaseTest, ClearMaskLeftSetRemovesOneObjectPerFrame) {
    TrackSideBySide(3);
    const std::vector<std::vector<int32_t>> kAfterFrame = {{1, 2}, {2}, {}};
    for (const std::vector<int32_t>& expected : kAfterFrame) {
        Release(kLongHold, 8, 0x01);
        EXPECT_EQ(RemainingTags(), expected);
    }
}

// Hold time and mask look at positions after the downward removals.
TEST_F(TrackedReleaseTest, HoldAndMaskApplyAfterDownwardRemovals) {
    TrackSideBySide(5);
    flow.Fill(state.tracked.objects[1], 0.0f, 5.0f);
    // After object 1 leaves: positions 0..3 hold objects 0, 2, 3, 4.
    // Bit 1 clears object 2; object 4 (started kNow - 4) outlives a hold of 3.
    Release(3, 8, 0x02);
    EXPECT_EQ(RemainingTags(), (std::vector<int32_t>{0, 3}));
}

}  // namespace
}  // namespace upflow
