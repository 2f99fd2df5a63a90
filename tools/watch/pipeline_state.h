// The state of the camera's pipeline as the segment shows it to a watch that
// does not take part. One set of names, used as they are wherever the watch
// tells the state: the JSON Lines ("status" lines and the "reason" of the
// leaves it causes), MQTT (PREFIX/CAMERA/status), /healthz, /metrics and the
// live view's page.
//   running  frames are handed back;
//   idle     upflowd is alive, but no frame was handed back for the timeout
//            and none was offered to it in that time;
//   stuck    a frame has waited for upflowd (ready, or taken and not handed
//            back) for the timeout, and none was handed back meanwhile;
//   gone     upflowd's lock is free (it died or was stopped) or the segment
//            was removed.
// A watch that has just started, or whose upflowd has just come back, counts
// the timeout from then, as if a frame had been handed back at that moment:
// idle and stuck need a whole timeout without a frame. A frame offered but
// not yet waited out leaves the state as it was: a running pipeline whose
// upflowd hangs is running until the frame has waited the timeout, then
// stuck; an idle one stays idle until upflowd takes a frame or lets one wait
// that long; a stuck one stays stuck until a frame is handed back or none is
// offered for the timeout.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace upflow::tools {

enum class PipelineState : uint8_t { kRunning, kIdle, kStuck, kGone };

inline constexpr std::array<PipelineState, 4> kPipelineStates = {PipelineState::kRunning, PipelineState::kIdle,
                                                                  PipelineState::kStuck, PipelineState::kGone};

// "running", "idle", "stuck", "gone".
const char* PipelineStateName(PipelineState state);
// The state a name stands for; nothing for any other text.
std::optional<PipelineState> ParsePipelineState(std::string_view name);

// What one look at the segment found.
struct SegmentLook {
    bool present = true;         // the segment mapped still stands under its key
    bool consumerLocked = true;  // upflowd's lock under the key is held
    bool frameWaiting = false;   // a slot reads ready (offered) or busy (taken)
    uint32_t progress = 0;       // the progress word (0: no upflowd of that kind)
};

// Tells the state from the watch's looks at the segment and the frames its
// observer reports. Plain bookkeeping on times given by the caller, so that
// it can be driven by a test's clock.
class PipelineStateTracker {
public:
    using Clock = std::chrono::steady_clock;

    PipelineStateTracker(Clock::duration timeout, Clock::time_point start);

    // A frame upflowd handed back, seen at `at`: running from then on.
    void FrameHandedBack(Clock::time_point at);
    // A look at the segment at `at`; returns the state it gives.
    PipelineState Look(const SegmentLook& look, Clock::time_point at);
    // The watch now follows a new segment: the timeout counts from `at`.
    void Attached(Clock::time_point at);

    PipelineState state() const { return state_; }
    // When the watch noticed the current state.
    Clock::time_point since() const { return since_; }
    // When the last frame was handed back; nothing before the first.
    std::optional<Clock::time_point> lastFrame() const { return lastFrame_; }

private:
    void Enter(PipelineState state, Clock::time_point at);

    Clock::duration timeout_;
    PipelineState state_ = PipelineState::kRunning;
    Clock::time_point since_;
    Clock::time_point lastHandBack_;  // or the moment the timeout counts from
    std::optional<Clock::time_point> lastFrame_;
    std::optional<Clock::time_point> waitingSince_;  // a frame has waited for upflowd since then
    std::optional<Clock::time_point> lastWaiting_;   // the last look that saw a frame waiting
    std::optional<uint32_t> lastProgress_;
};

}  // namespace upflow::tools
