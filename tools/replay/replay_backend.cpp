#include "replay/replay_backend.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace upflow::tools {
namespace {

// The pipeline has one set of static planes; its context (tens of KB) and the
// trace stay out of the stack too.
PipelineContext context;
FrameTrace trace;

// The pipeline asks its clock through a plain function pointer.
struct ReplayClockState {
    double fps = kDefaultFps;
    int64_t startTime = 0;
    int64_t frame = 0;
    bool live = false;  // a network stream: the wall clock
};
ReplayClockState clockState;

int64_t SecondOfFrame(int64_t frame) {
    return clockState.startTime +
           static_cast<int64_t>(std::floor(static_cast<double>(frame) / clockState.fps));
}

int32_t ReplayClock() {
    // Wraps like a 32-bit seconds counter would.
    const int64_t second =
        clockState.live ? static_cast<int64_t>(std::time(nullptr)) : SecondOfFrame(clockState.frame);
    return static_cast<int32_t>(static_cast<uint32_t>(second));
}

}  // namespace

ReplayBackend::ReplayBackend(const RunOptions& options, double fps, int64_t startTime, FrameObserver* observer,
                             bool live)
    : options_(options), observer_(observer) {
    clockState = ReplayClockState{fps, startTime, 0, live};
    InitPipeline(context);
    context.tracking.clock = ReplayClock;
}

void ReplayBackend::Process(const uint8_t* frame, int64_t index, FrameResult& out) {
    clockState.frame = index;
    const Parameters& p = options_.parameters;
    ProcessFrame(frame, context, &results_, p.holdSeconds, p.sensitivity, p.zones.data(), p.clearMask,
                 observer_ ? &trace : nullptr);
    if (observer_) {
        observer_->Observe(index, trace, context, results_);
    }
    out.results = results_;
    out.clock = ReplayClock();
    if (clockState.live) {
        const auto now = std::chrono::steady_clock::now();
        if (index == 0) {
            start_ = now;
        }
        out.time = std::chrono::duration<double>(now - start_).count();
        out.unixTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    } else {
        out.time = static_cast<double>(index) / clockState.fps;
        out.unixTime = static_cast<double>(clockState.startTime) + out.time;
    }
}

std::optional<double> ReplayBackend::Fps() const { return clockState.fps; }

}  // namespace upflow::tools
