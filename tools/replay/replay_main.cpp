// upflow-replay: the upflowd pipeline in process, without shared memory, on a
// deterministic clock (a live stream: the wall clock). Same inputs, options
// and output as upflow-feed.
#include <CLI/CLI.hpp>

#include <memory>

#include "run/run_options.h"
#include "base/tool_error.h"
#include "run/tool_run.h"
#include "replay/replay_backend.h"
#include "replay/trace_dump.h"
#include "studio/studio_server.h"

namespace upflow::tools {
namespace {

// --dump: every frame's mask, boxes and flow into files.
class DumpObserver final : public FrameObserver {
public:
    // Takes over the dump, so the index stays open for as long as this observer lives.
    explicit DumpObserver(std::unique_ptr<TraceDump> dump) : dump_(std::move(dump)) {}
    void Observe(int64_t index, const FrameTrace& trace, const PipelineContext& context,
                 const ResultBlock&) override {
        // The published result goes unused: the dump records what the stages produced, so it takes
        // the trace and the raw flow field. The frame index becomes the number in the file names.
        dump_->Write(index, trace, context.flow.data);
    }

private:
    std::unique_ptr<TraceDump> dump_;
};

}  // namespace
}  // namespace upflow::tools

int main(int argc, char** argv) {
    using namespace upflow::tools;
    int64_t startTime = 0;
    std::string dumpFolder;
    std::string dumpFlow = "field";
    // Set in tool.addOptions and dereferenced in tool.run, so the options have to be added before
    // the run starts.
    CLI::Option* dumpFlowOption = nullptr;
    StudioOptions studio;
    ToolDefinition tool;
    tool.name = "upflow-replay";
    tool.description =
        "Runs the upflowd pipeline in process on a video, frames or a generated scene, with a "
        "deterministic clock, and prints what it publishes for every frame.";
    // Both lambdas capture main's locals by reference. That holds because ToolMain() is called
    // from main itself, while those locals are still alive.
    tool.addOptions = [&](CLI::App& app) {
        // get_option() throws for a name that is not registered, so --fps must already be on the
        // app when this runs; only its help text is replaced.
        app.get_option("--fps")->description(
            "Frame rate of the input; frame i happens in second start-time + floor(i / fps) "
            "(default: the rate the source declares, that is the F field of a Y4M header or the "
            "video's average frame rate as ffprobe reads it, else 25)");
        app.add_option("--start-time", startTime, "Clock second of the first frame (0..4294967295)")
            ->type_name("SECOND")
            ->capture_default_str();
        app.add_option("--dump", dumpFolder,
                       "Write per frame into DIR: mask_NNNNN.pgm (motion mask after dilation), "
                       "flow_NNNNN.f32 (272 x 960 little-endian float32: dx, dy per pixel) and "
                       "a line of index.jsonl with the detection boxes (about 1.18 MB a frame)")
            ->type_name("DIR");
        dumpFlowOption = app.add_option("--dump-flow", dumpFlow,
                       "With --dump: 'field' writes the whole flow field of every frame (1,044,480 bytes a "
                       "frame), 'boxes' only the flow inside the detection boxes (8 bytes a box pixel)")
            ->type_name("field|boxes")
            ->capture_default_str();
        AddStudioOptions(app, studio);
    };
    tool.run = [&](RunOptions& options) {
        // startTime is 64 bits wide so that a value past the 32-bit range is still visible here:
        // 4294967296 is refused instead of wrapping to 0. Both ends of the range are accepted.
        if (startTime < 0 || startTime > int64_t{UINT32_MAX}) {
            throw ToolError("--start-time: " + std::to_string(startTime) + " is outside 0..4294967295",
                            kExitUsage);
        }
        // dumpFlow holds "field" even when the option was not given, so only count() tells whether
        // the user wrote it. A plain "--dump-flow field" without --dump is refused too.
        if (dumpFlowOption->count() > 0 && dumpFolder.empty()) {
            throw ToolError("--dump-flow: only chooses what --dump DIR writes; give --dump too", kExitUsage);
        }
        if (dumpFlow != "field" && dumpFlow != "boxes") {
            throw ToolError("--dump-flow: '" + dumpFlow + "' is not one of field, boxes", kExitUsage);
        }
        const HttpOptions& http = studio.http;
        // The listen text has to match the option's default: if the two differed, every run
        // without --studio would end in this error.
        if (!studio.enabled && (!http.credentialsFile.empty() || !http.certFile.empty() || !http.keyFile.empty() ||
                                http.allowPlaintext || http.listen != "127.0.0.1:8090")) {
            throw ToolError("--studio-listen and the --http-... options: need --studio", kExitUsage);
        }
        if (studio.enabled) {
            if (!dumpFolder.empty()) {
                throw ToolError("--studio: shows the stages in the browser; leave out --dump", kExitUsage);
            }
            // The source's own rate is known once it is open; the studio opens it itself.
            return RunStudio(options, startTime, studio);
        }
        // Opened before the dump, so an input that makes this throw leaves no dump folder behind.
        std::unique_ptr<FrameSource> source = OpenFrameSource(options.source);
        // --fps, else the rate the source declares (Y4M, most videos), else 25.
        const double fps = options.fps > 0.0 ? options.fps : source->FrameRate().value_or(kDefaultFps);
        // Declared before the backend, which gets a bare pointer to it, so it is destroyed after
        // the backend. An exception from RunFrames() also destroys it while unwinding, and that is
        // how TraceDump learns that the run failed.
        std::unique_ptr<DumpObserver> dump;
        if (!dumpFolder.empty()) {
            // Any text but "boxes" means the whole field here, which relies on the check of
            // dumpFlow above.
            dump = std::make_unique<DumpObserver>(std::make_unique<TraceDump>(
                dumpFolder, dumpFlow == "boxes" ? FlowDump::kBoxesOnly : FlowDump::kWholeField));
        }
        // Without --dump the observer pointer is null.
        ReplayBackend backend(options, fps, startTime, dump.get(), source->Live());
        return RunFrames("upflow-replay", options, *source, backend);
    };
    return ToolMain(argc, argv, tool);
}
