// kernel_census: runs frames through the pipeline as upflow-replay does (the
// same options, the same backend and clock) with the counting kernel table,
// and prints per kernel family and per frame the calls, the elements and the
// floor of their arithmetic (kernel_census.h), as tab-separated columns:
//   family calls elements single double conversions bytes floor
// each a mean over every frame of the run. scripts/arm-insns.sh --profile
// sets them beside the instructions the camera's build measures on the same
// frames (bench/arm/floor_table.py).
//   kernel_census --scene demo --no-progress
//   kernel_census build-armhf/insns/busy.raw --no-progress
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>

#include "kernel_census.h"
#include "replay/replay_backend.h"
#include "run/run_options.h"
#include "base/tool_error.h"
#include "run/tool_run.h"

namespace {

using upflow::census::Family;

// The run's JSON Lines are not wanted here: the census is the output.
class Discard final : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The replay's backend, counting the frames it is handed.
class CountingBackend final : public upflow::tools::FrameBackend {
public:
    explicit CountingBackend(upflow::tools::ReplayBackend& inner) : inner_(inner) {}
    void Process(const uint8_t* frame, int64_t index, upflow::tools::FrameResult& out) override {
        inner_.Process(frame, index, out);
        ++frames_;
    }
    std::optional<double> Fps() const override { return inner_.Fps(); }
    int64_t frames() const { return frames_; }

private:
    upflow::tools::ReplayBackend& inner_;
    int64_t frames_ = 0;
};

void PrintCensus(int64_t frames) {
    const upflow::census::KernelCensus& counted = upflow::census::Counted();
    const double n = static_cast<double>(frames);
    std::printf("# kernel census of %lld frames; per frame, over all of them\n", static_cast<long long>(frames));
    std::printf("family\tcalls\telements\tsingle\tdouble\tconversions\tbytes\tfloor\n");
    for (int32_t i = 0; i < upflow::census::kFamilyCount; ++i) {
        const upflow::census::FamilyCount& f = counted.family[i];
        std::printf("%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\n", FamilyName(static_cast<Family>(i)),
                    f.calls / n, f.elements / n, f.floor.single / n, f.floor.dbl / n, f.floor.conversions / n,
                    f.floor.bytes / n, upflow::census::FloorInstructions(f.floor) / n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace upflow::tools;
    // Before the pipeline starts: its stages fetch the table on every call.
    upflow::UseKernelTable(upflow::KernelSet::kReference, upflow::census::CountingKernels());
    ToolDefinition tool;
    tool.name = "kernel_census";
    tool.description =
        "Runs the upflowd pipeline in process as upflow-replay does, with row kernels that count their "
        "work, and prints per kernel family and per frame the calls, the elements and the floor of "
        "their arithmetic on the camera.";
    tool.run = [](RunOptions& options) -> int {
        std::unique_ptr<FrameSource> source = OpenFrameSource(options.source);
        const double fps = options.fps > 0.0 ? options.fps : source->FrameRate().value_or(kDefaultFps);
        ReplayBackend replay(options, fps, 0, nullptr, source->Live());
        CountingBackend backend(replay);
        Discard discard;
        std::ostream events(&discard);
        upflow::census::ResetCounted();
        const int status = RunFrames("kernel_census", options, *source, backend, events);
        if (status != kExitOk) {
            return status;
        }
        if (backend.frames() < 1) {
            std::fprintf(stderr, "kernel_census: error: the input has no frames\n");
            return kExitFailure;
        }
        PrintCensus(backend.frames());
        return kExitOk;
    };
    return ToolMain(argc, argv, tool);
}
