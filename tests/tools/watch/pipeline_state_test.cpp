// The pipeline's state from looks at the segment and frames, on a clock of
// the test's own: timelines of what the segment shows, and the state after
// each step.
#include "watch/pipeline_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

namespace upflow::tools {
namespace {

using Clock = PipelineStateTracker::Clock;
using std::chrono::milliseconds;

// Packs a progress word with the generation above the shift and the count in the low bits. The
// count isn't masked, so it must stay small enough not to spill into the generation. Word(1, 5)
// and Word(2, 5) differ as words but carry the same count, which the start-up case relies on.
constexpr uint32_t Word(uint32_t generation, uint32_t count) {
    return (generation << UPFLOW_PROGRESS_GENERATION_SHIFT) | count;
}

// One moment of a timeline. ms counts from the start of the case, not from the step before, and
// expected is the state right after the step. When frame is true, look is never read, hence the {}
// in those rows.
struct Step {
    int ms;
    bool frame = false;  // a frame handed back, else a look
    SegmentLook look{};
    PipelineState expected = PipelineState::kRunning;
};

// The three looks after this one each change a single field and leave the rest at SegmentLook's
// defaults, so a case using them tests that field alone.
constexpr SegmentLook kQuiet{};
constexpr SegmentLook kWaiting{.frameWaiting = true};
constexpr SegmentLook kUnlocked{.consumerLocked = false};
constexpr SegmentLook kRemoved{.present = false};

// The timeout is 1000 ms throughout, and steps in pairs such as 999 and 1000 pin the edge: a full
// timeout already counts as expired. A wait is timed from the look that first shows it: with a
// frame at 0 and waiting seen at 100, 1000 is still running and 1100 is stuck.
TEST(PipelineStateTest, TimelinesOfWhatTheSegmentShows) {
    using enum PipelineState;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } kCases[] = {
        {"a fresh watch runs for a whole timeout, then idle",
         {{0, false, kQuiet, kRunning}, {999, false, kQuiet, kRunning}, {1000, false, kQuiet, kIdle}}},
        {"idle counts from the last frame",
         {{500, true, {}, kRunning}, {1400, false, kQuiet, kRunning}, {1500, false, kQuiet, kIdle}}},
        {"a frame that waits a whole timeout is stuck, running until then",
         {{0, true, {}, kRunning},
          {100, false, kWaiting, kRunning},
          {1000, false, kWaiting, kRunning},
          {1100, false, kWaiting, kStuck},
          {1200, true, {}, kRunning}}},
        {"stuck stays until a frame is handed back or none was offered for a timeout",
         {{0, false, kWaiting, kRunning},
          {1000, false, kWaiting, kStuck},
          {1100, false, kQuiet, kStuck},
          {1999, false, kQuiet, kStuck},
          {2000, false, kQuiet, kIdle}}},
        {"idle, then a frame upflowd does not take: idle until it has waited a timeout",
         {{0, false, kQuiet, kRunning},
          {1000, false, kQuiet, kIdle},
          {1500, false, kWaiting, kIdle},
          {2499, false, kWaiting, kIdle},
          {2500, false, kWaiting, kStuck}}},
        {"upflowd's count moving is a hand-back, seen or not",
         {{0, false, {.progress = Word(1, 5)}, kRunning},
          {800, false, {.progress = Word(1, 6)}, kRunning},
          {1600, false, {.progress = Word(1, 7)}, kRunning},
          {2599, false, {.progress = Word(1, 7)}, kRunning},
          {2600, false, {.progress = Word(1, 7)}, kIdle}}},
        {"a start-up with the same count is no frame",
         {{0, false, {.progress = Word(1, 5)}, kRunning}, {1000, false, {.progress = Word(2, 5)}, kIdle}}},
        {"the lock free is gone at once; back, upflowd gets a whole timeout",
         {{0, true, {}, kRunning},
          {100, false, kUnlocked, kGone},
          {5000, false, kUnlocked, kGone},
          {5100, false, kQuiet, kRunning},
          {6099, false, kQuiet, kRunning},
          {6100, false, kQuiet, kIdle}}},
        {"a removed segment is gone, whatever its slots say",
         {{0, true, {}, kRunning}, {100, false, {.present = false, .frameWaiting = true}, kGone},
          {200, false, kRemoved, kGone}}},
        {"a frame after idle runs again",
         {{0, false, kQuiet, kRunning}, {1000, false, kQuiet, kIdle}, {1001, true, {}, kRunning}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fixed origin instead of the real time, so steps land exactly on the edge however
        // slowly the test runs.
        const Clock::time_point start{};
        PipelineStateTracker tracker(milliseconds(1000), start);
        // Taken before the first step, so a change made by that step has its since() checked too.
        PipelineState before = tracker.state();
        for (const Step& step : c.steps) {
            const Clock::time_point at = start + milliseconds(step.ms);
            if (step.frame) {
                tracker.FrameHandedBack(at);
            } else {
                tracker.Look(step.look, at);
            }
            // One side is made a std::string so that the text is compared, and a failure prints
            // state names.
            EXPECT_EQ(PipelineStateName(tracker.state()), std::string(PipelineStateName(step.expected)))
                << "at " << step.ms << " ms";
            // since() is checked only on steps that change the state; for stuck it must be the
            // step's time, not when the wait began.
            if (tracker.state() != before) {
                EXPECT_EQ(tracker.since(), at) << "noticed when it changed, at " << step.ms << " ms";
            }
            before = tracker.state();
        }
    }
}

TEST(PipelineStateTest, NamesReadBack) {
    for (PipelineState state : kPipelineStates) {
        EXPECT_EQ(ParsePipelineState(PipelineStateName(state)), state);
    }
    // An unknown name must give no value rather than fall back to some state.
    EXPECT_EQ(ParsePipelineState("stalled"), std::nullopt);
}

}  // namespace
}  // namespace upflow::tools
