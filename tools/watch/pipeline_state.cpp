#include "watch/pipeline_state.h"

#include <algorithm>

#include <upflow/frame_exchange.h>

namespace upflow::tools {

const char* PipelineStateName(PipelineState state) {
    switch (state) {
        case PipelineState::kRunning:
            return "running";
        case PipelineState::kIdle:
            return "idle";
        case PipelineState::kStuck:
            return "stuck";
        case PipelineState::kGone:
            return "gone";
    }
    return "gone";
}

std::optional<PipelineState> ParsePipelineState(std::string_view name) {
    for (PipelineState state : kPipelineStates) {
        if (name == PipelineStateName(state)) {
            return state;
        }
    }
    return std::nullopt;
}

PipelineStateTracker::PipelineStateTracker(Clock::duration timeout, Clock::time_point start)
    : timeout_(timeout), since_(start), lastHandBack_(start) {}

void PipelineStateTracker::Enter(PipelineState state, Clock::time_point at) {
    if (state != state_) {
        state_ = state;
        since_ = at;
    }
}

void PipelineStateTracker::FrameHandedBack(Clock::time_point at) {
    lastHandBack_ = at;
    lastFrame_ = at;
    waitingSince_.reset();
    Enter(PipelineState::kRunning, at);
}

void PipelineStateTracker::Attached(Clock::time_point at) {
    lastHandBack_ = at;
    waitingSince_.reset();
    lastWaiting_.reset();
    lastProgress_.reset();
}

PipelineState PipelineStateTracker::Look(const SegmentLook& look, Clock::time_point at) {
    if (!look.present || !look.consumerLocked) {
        waitingSince_.reset();
        Enter(PipelineState::kGone, at);
        return state_;
    }
    if (state_ == PipelineState::kGone) {
        // upflowd is back (a supervisor started it on the same segment): it
        // gets a whole timeout for its first frame, as at the watch's start.
        lastHandBack_ = at;
        waitingSince_.reset();
        lastWaiting_.reset();
        lastProgress_.reset();
    }
    // upflowd's own count moving is a hand-back, even when the observer could
    // not read the list in time. A new generation with the same count is a
    // start-up, not a frame.
    const uint32_t count = look.progress & UPFLOW_PROGRESS_COUNT_MASK;
    if ((look.progress >> UPFLOW_PROGRESS_GENERATION_SHIFT) != 0) {
        if (lastProgress_ && (*lastProgress_ & UPFLOW_PROGRESS_COUNT_MASK) != count) {
            lastHandBack_ = std::max(lastHandBack_, at);
            waitingSince_.reset();
        }
        lastProgress_ = look.progress;
    }
    if (!look.frameWaiting) {
        waitingSince_.reset();
    } else {
        lastWaiting_ = at;
        if (!waitingSince_) {
            waitingSince_ = at;
        }
    }
    const bool offeredLately = lastWaiting_ && at - *lastWaiting_ < timeout_;
    if (at - lastHandBack_ < timeout_) {
        Enter(PipelineState::kRunning, at);
    } else if (waitingSince_ && at - std::max(*waitingSince_, lastHandBack_) >= timeout_) {
        Enter(PipelineState::kStuck, at);
    } else if (!offeredLately) {
        Enter(PipelineState::kIdle, at);
    }
    // Otherwise a frame was offered within the timeout and has not waited it
    // out: neither idle nor yet stuck, the state stays what it was.
    return state_;
}

}  // namespace upflow::tools
