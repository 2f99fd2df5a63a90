// The four tracking stages frame after frame, in the driver's order.
#include <gtest/gtest.h>

#include <cstring>

#include "tracking/confirmation.h"
#include "tracking/merge_publication.h"
#include "tracking/tracked_release.h"
#include "tracking/upward_candidates.h"
#include "tracking_fixtures.h"

namespace upflow {
namespace {

using testing_tracking::Box;
using testing_tracking::FlowPlane;
using testing_tracking::FreshState;
using testing_tracking::SameRecord;
using testing_tracking::TestClock;

constexpr int32_t kFirstSecond = 7000;

enum class Motion { kRising, kFalling, kStill };

struct FrameStep {
    Motion motion;
    int32_t resultCount;
    int32_t startTime;  // of the published object, when there is one
};

// One box rises for four frames, then falls. Sensitivity 8 needs three frames
// of a chain. The object is published from the third frame; while it rises
// again the repeats are absorbed. Each falling frame releases it, but the
// chain stays confirmed while three of its frames remain among the last six
// (retired chains still count), so it is appended afresh with the new second
// until the chain has left the ring.
TEST(TrackingStagesTest, RisingBoxIsPublishedKeptReleasedAndReappended) {
    const FrameStep kSteps[] = {
        {Motion::kRising, 0, 0},
        {Motion::kRising, 0, 0},
        {Motion::kRising, 1, kFirstSecond + 2},
        {Motion::kRising, 1, kFirstSecond + 2},
        {Motion::kFalling, 1, kFirstSecond + 4},
        {Motion::kFalling, 1, kFirstSecond + 5},
        {Motion::kFalling, 1, kFirstSecond + 6},
        {Motion::kFalling, 0, 0},
        {Motion::kFalling, 0, 0},
    };
    const ObjectRect box = Box(100, 100, 40, 40, 9);
    TrackingState state = FreshState();
    FlowPlane flow;
    ResultBlock results;
    std::memset(&results, 0, sizeof(results));

    int32_t frame = 0;
    for (const FrameStep& step : kSteps) {
        SCOPED_TRACE(::testing::Message() << "frame " << frame);
        TestClock::Reset(kFirstSecond + frame);
        flow.FillAll(0.0f, 0.0f);
        flow.Fill(box, 0.0f, step.motion == Motion::kRising ? -5.0f : 5.0f);

        ReleaseTrackedObjects(state, flow.View(), 255, 8, 0);
        CollectUpwardCandidates(state, flow.View(), &box, 1, 8);
        ConfirmCandidates(state);
        MergeAndPublish(state, &results);

        ASSERT_EQ(results.resultCount, step.resultCount);
        if (step.resultCount == 1) {
            EXPECT_TRUE(SameRecord(results.results[0], box));
            EXPECT_EQ(state.tracked.startTime[0], step.startTime);
        }
        ++frame;
    }
}

// Once the box has stopped, only the hold time (2 s) ends its report. At the
// first expiry (frame 5) the chain of frames 0 to 2 is still in the ring and
// brings the object back with a new second; at the second (frame 8) it is gone.
TEST(TrackingStagesTest, StillObjectLeavesWithItsHoldTime) {
    const ObjectRect box = Box(100, 100, 40, 40, 9);
    TrackingState state = FreshState();
    FlowPlane flow;
    ResultBlock results{};
    const Motion kMotion[] = {Motion::kRising, Motion::kRising, Motion::kRising,
                              Motion::kStill,  Motion::kStill,  Motion::kStill,
                              Motion::kStill,  Motion::kStill,  Motion::kStill};
    const int32_t kExpectedCount[] = {0, 0, 1, 1, 1, 1, 1, 1, 0};
    const int32_t kExpectedStart[] = {0, 0, 2, 2, 2, 5, 5, 5, 0};  // seconds after the first
    for (int32_t frame = 0; frame < 9; ++frame) {
        SCOPED_TRACE(::testing::Message() << "frame " << frame);
        TestClock::Reset(kFirstSecond + frame);
        flow.FillAll(0.0f, 0.0f);
        if (kMotion[frame] == Motion::kRising) {
            flow.Fill(box, 0.0f, -5.0f);
        }

        ReleaseTrackedObjects(state, flow.View(), 2, 8, 0);
        CollectUpwardCandidates(state, flow.View(), &box, 1, 8);
        ConfirmCandidates(state);
        MergeAndPublish(state, &results);

        ASSERT_EQ(results.resultCount, kExpectedCount[frame]);
        if (kExpectedCount[frame] == 1) {
            EXPECT_EQ(state.tracked.startTime[0], kFirstSecond + kExpectedStart[frame]);
        }
    }
}

}  // namespace
}  // namespace upflow
