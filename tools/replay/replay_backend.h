// The upflowd pipeline in process, on the replay's deterministic clock: frame
// i happens in second T + floor(i / F). upflow-replay runs it over its input;
// the tuning studio runs it over the decoded recording, once per setting. A
// live stream has no replay clock: it runs on the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "pipeline/frame_driver.h"
#include "pipeline/pipeline.h"
#include "run/run_options.h"
#include "run/tool_run.h"

namespace upflow::tools {

// Sees every frame once the pipeline is through with it.
class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    // `trace` and `context` hold the frame's stages; `results` what it published.
    virtual void Observe(int64_t index, const FrameTrace& trace, const PipelineContext& context,
                         const ResultBlock& results) = 0;
};

class ReplayBackend final : public FrameBackend {
public:
    // Starts the pipeline afresh. There is one set of static planes, so one
    // backend is live at a time. `options` (its checked values) must outlive it.
    ReplayBackend(const RunOptions& options, double fps, int64_t startTime, FrameObserver* observer = nullptr,
                  bool live = false);

    void Process(const uint8_t* frame, int64_t index, FrameResult& out) override;
    std::optional<double> Fps() const override;

private:
    const RunOptions& options_;
    FrameObserver* observer_;
    ResultBlock results_{};
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace upflow::tools
