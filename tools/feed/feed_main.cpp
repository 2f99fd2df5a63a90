// upflow-feed: the capture-side companion of upflowd. Puts frames from a file,
// a folder, standard input, ffmpeg or a generated scene into the frame-exchange
// segment one at a time and prints what upflowd publishes for each.
#include <CLI/CLI.hpp>

#include <chrono>
#include <ctime>
#include <thread>

#include "feed/exchange_producer.h"
#include "segment/existing_segment.h"
#include "run/run_options.h"
#include "base/tool_error.h"
#include "run/tool_run.h"

namespace upflow::tools {
namespace {

using Clock = std::chrono::steady_clock;

struct FeedOptions {
    std::string key = std::to_string(UPFLOW_EXCHANGE_KEY);
    double timeoutSeconds = 5.0;
};

class FeedBackend final : public FrameBackend {
public:
    // `pace`: frames a second to hand over at (0: as fast as upflowd takes
    // them); `reported`: the rate named in the output (a live stream's own).
    FeedBackend(FrameExchange* exchange, const ProducerSettings& settings, double pace,
                std::optional<double> reported)
        : producer_(exchange, settings, Interrupted), fps_(pace), reported_(reported) {}

    void Process(const uint8_t* frame, int64_t index, FrameResult& out) override {
        if (index == 0) {
            start_ = Clock::now();
        }
        if (fps_ > 0.0) {
            // Real time: frame i is handed over at i / fps after the first.
            const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(static_cast<double>(index) / fps_));
            while (Clock::now() < due) {
                if (Interrupted()) {
                    throw ToolError("interrupted", kExitInterrupted);
                }
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
            }
        }
        producer_.Exchange(frame, index, out.results);
        out.time = std::chrono::duration<double>(Clock::now() - start_).count();
        out.clock = static_cast<int64_t>(std::time(nullptr));
        out.unixTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    std::optional<double> Fps() const override { return reported_; }

private:
    ExchangeProducer producer_;
    double fps_;
    std::optional<double> reported_;
    Clock::time_point start_ = Clock::now();
};

}  // namespace
}  // namespace upflow::tools

int main(int argc, char** argv) {
    using namespace upflow::tools;
    FeedOptions feed;
    ToolDefinition tool;
    tool.name = "upflow-feed";
    tool.description =
        "Feeds frames to a running upflowd through its shared-memory segment, one frame at a time, "
        "with the parameters and zones given here, and prints what upflowd publishes for every frame.";
    tool.addOptions = [&](CLI::App& app) {
        app.add_option("--key", feed.key, "System V key of the segment (tests; decimal or 0x hex; 987654321 is 0x3ADE68B1)")
            ->type_name("KEY")
            ->capture_default_str();
        app.add_option("--timeout", feed.timeoutSeconds,
                       "Seconds to wait for upflowd to take or finish a frame before giving up with exit status 3")
            ->type_name("SECONDS")
            ->capture_default_str();
        app.get_option("--fps")->description("Pace the frames in real time at F frames per second "
                                              "(default: as fast as upflowd takes them)");
    };
    tool.run = [&](RunOptions& options) {
        const key_t key = ParseSegmentKey(feed.key);
        if (!(feed.timeoutSeconds >= 0.05 && feed.timeoutSeconds <= 3600.0)) {
            throw ToolError("--timeout: must lie between 0.05 and 3600 seconds", kExitUsage);
        }
        std::unique_ptr<FrameSource> source = OpenFrameSource(options.source);
        ProducerSettings settings;
        settings.timeout = std::chrono::milliseconds(static_cast<int64_t>(feed.timeoutSeconds * 1000.0));
        settings.parameters = options.parameters;
        FrameExchange* exchange = AttachExistingExchange(key, SegmentAccess::kReadWrite);
        // A live stream is paced by its arrival; --fps then only names the rate.
        const bool live = source->Live();
        std::optional<double> reported;
        if (options.fps > 0.0) {
            reported = options.fps;
        } else if (live) {
            reported = source->FrameRate();
        }
        FeedBackend backend(exchange, settings, live ? 0.0 : options.fps, reported);
        return RunFrames("upflow-feed", options, *source, backend);
    };
    return ToolMain(argc, argv, tool);
}
