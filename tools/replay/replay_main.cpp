// upflow-replay: the upflowd pipeline in process, without shared memory, on a
// deterministic clock (a live stream: the wall clock). Same inputs, options
// and output as upflow-feed.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>

#include "run/run_options.h"
#include "run/tool_error.h"
#include "run/tool_run.h"
#include "exchange/frame_driver.h"
#include "exchange/pipeline.h"
#include "replay/trace_dump.h"

namespace upflow::tools {
namespace {

// The pipeline has one set of static planes; its context (tens of KB) and the
// trace stay out of the stack too.
PipelineContext context;
FrameTrace trace;

// The replay clock: frame i happens in second T + floor(i / F).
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
    const int64_t second = clockState.live ? static_cast<int64_t>(std::time(nullptr)) : SecondOfFrame(clockState.frame);
    return static_cast<int32_t>(static_cast<uint32_t>(second));
}

class ReplayBackend final : public FrameBackend {
public:
    ReplayBackend(const RunOptions& options, std::unique_ptr<TraceDump> dump)
        : options_(options), dump_(std::move(dump)) {
        InitPipeline(context);
        context.tracking.clock = ReplayClock;
    }

    void Process(const uint8_t* frame, int64_t index, FrameResult& out) override {
        clockState.frame = index;
        ProcessFrame(frame, context, &results_, options_.holdSeconds, options_.sensitivityLevel,
                     options_.zones.data(), options_.clearMaskBits, dump_ ? &trace : nullptr);
        if (dump_) {
            try {
                dump_->Write(index, trace, context.flow.data);
            } catch (const ToolError& e) {
                dump_->Failed(e.what());
                throw;
            }
        }
        out.results = results_;
        out.clock = ReplayClock();
        if (clockState.live) {
            const auto now = std::chrono::steady_clock::now();
            if (index == 0) {
                start_ = now;
            }
            out.time = std::chrono::duration<double>(now - start_).count();
            out.unixTime =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        } else {
            out.time = static_cast<double>(index) / clockState.fps;
            out.unixTime = static_cast<double>(clockState.startTime) + out.time;
        }
    }

    std::optional<double> Fps() const override { return clockState.fps; }

private:
    const RunOptions& options_;
    std::unique_ptr<TraceDump> dump_;
    ResultBlock results_{};
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace
}  // namespace upflow::tools

int main(int argc, char** argv) {
    using namespace upflow::tools;
    int64_t startTime = 0;
    std::string dumpFolder;
    std::string dumpFlow = "field";
    CLI::Option* dumpFlowOption = nullptr;
    ToolDefinition tool;
    tool.name = "upflow-replay";
    tool.description =
        "Runs the upflowd pipeline in process on a video, frames or a generated scene, with a "
        "deterministic clock, and prints what it publishes for every frame.";
    tool.addOptions = [&](CLI::App& app) {
        app.get_option("--fps")->description(
            "Frame rate of the input; frame i happens in second start-time + floor(i / fps) "
            "(default: the rate the Y4M header or the video declares, else 25)");
        app.add_option("--start-time", startTime, "Clock second of the first frame (0..4294967295)")
            ->type_name("SECOND")
            ->capture_default_str();
        app.add_option("--dump", dumpFolder,
                       "Write per frame into DIR: mask_NNNNN.pgm (motion mask after dilation), "
                       "flow_NNNNN.f32 (272 x 960 little-endian float32: dx, dy per pixel) and "
                       "a line of index.jsonl with the detection boxes")
            ->type_name("DIR");
        dumpFlowOption = app.add_option("--dump-flow", dumpFlow,
                       "With --dump: 'field' writes the whole flow field of every frame (1,044,480 bytes a "
                       "frame), 'boxes' only the flow inside the detection boxes (8 bytes a box pixel)")
            ->type_name("field|boxes")
            ->capture_default_str();
    };
    tool.run = [&](RunOptions& options) {
        if (startTime < 0 || startTime > int64_t{UINT32_MAX}) {
            throw ToolError("--start-time: " + std::to_string(startTime) + " is outside 0..4294967295",
                            kExitUsage);
        }
        if (dumpFlowOption->count() > 0 && dumpFolder.empty()) {
            throw ToolError("--dump-flow: only chooses what --dump DIR writes; give --dump too", kExitUsage);
        }
        if (dumpFlow != "field" && dumpFlow != "boxes") {
            throw ToolError("--dump-flow: '" + dumpFlow + "' is not one of field, boxes", kExitUsage);
        }
        std::unique_ptr<FrameSource> source = OpenFrameSource(options.source);
        // --fps, else the rate the source declares (Y4M, most videos), else 25.
        clockState.fps = options.fps > 0.0 ? options.fps : source->FrameRate().value_or(kDefaultFps);
        clockState.startTime = startTime;
        clockState.live = source->Live();
        std::unique_ptr<TraceDump> dump;
        if (!dumpFolder.empty()) {
            dump = std::make_unique<TraceDump>(dumpFolder, dumpFlow == "boxes" ? FlowDump::kBoxesOnly
                                                                               : FlowDump::kWholeField);
        }
        ReplayBackend backend(options, std::move(dump));
        return RunFrames("upflow-replay", options, *source, backend);
    };
    return ToolMain(argc, argv, tool);
}
