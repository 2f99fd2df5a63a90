#include "replay/replay_backend.h"

#include <cmath>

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
};
ReplayClockState clockState;

int64_t SecondOfFrame(int64_t frame) {
    return clockState.startTime +
           static_cast<int64_t>(std::floor(static_cast<double>(frame) / clockState.fps));
}

int32_t ReplayClock() {
    // Wraps like a 32-bit seconds counter would.
    return static_cast<int32_t>(static_cast<uint32_t>(SecondOfFrame(clockState.frame)));
}

}  // namespace

ReplayBackend::ReplayBackend(const RunOptions& options, double fps, int64_t startTime, FrameObserver* observer)
    : options_(options), observer_(observer) {
    clockState = ReplayClockState{fps, startTime, 0};
    InitPipeline(context);
    context.tracking.clock = ReplayClock;
}

void ReplayBackend::Process(const uint8_t* frame, int64_t index, FrameResult& out) {
    clockState.frame = index;
    ProcessFrame(frame, context, &results_, options_.holdSeconds, options_.sensitivityLevel,
                 options_.zones.data(), options_.clearMaskBits, observer_ ? &trace : nullptr);
    if (observer_) {
        observer_->Observe(index, trace, context, results_);
    }
    out.results = results_;
    out.time = static_cast<double>(index) / clockState.fps;
    out.clock = ReplayClock();
    out.unixTime = static_cast<double>(clockState.startTime) + out.time;
}

std::optional<double> ReplayBackend::Fps() const { return clockState.fps; }

}  // namespace upflow::tools
