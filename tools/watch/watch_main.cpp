// upflow-watch: a passive observer of a running upflowd. Maps its segment
// read-only, follows the slot hand-backs of whatever capture process feeds it,
// and prints the objects upflowd publishes as the same JSON Lines events as
// the other tools. It never writes to the segment.
#include <CLI/CLI.hpp>

#include <chrono>
#include <ctime>
#include <iostream>

#include "output/result_log.h"
#include "output/event_publisher.h"
#include "output/snapshots.h"
#include "run/run_options.h"
#include "run/tool_error.h"
#include "run/tool_run.h"
#include "segment/existing_segment.h"
#include "watch/result_observer.h"

namespace upflow::tools {
namespace {

using Clock = std::chrono::steady_clock;

struct WatchOptions {
    std::string key = std::to_string(UPFLOW_EXCHANGE_KEY);
    double pollMilliseconds = 1.0;
    int64_t frames = -1;
    bool eventsOnly = false;
    MqttOptions mqtt;
    std::string snapshots;
};

int Watch(const WatchOptions& options) {
    const key_t key = ParseSegmentKey(options.key);
    if (!(options.pollMilliseconds >= 0.1 && options.pollMilliseconds <= 100.0)) {
        throw ToolError("--poll: must lie between 0.1 and 100 milliseconds", kExitUsage);
    }
    if (options.frames < -1 || options.frames == 0) {
        throw ToolError("--frames: must be at least 1", kExitUsage);
    }
    const std::optional<MqttConfig> mqtt = ResolveMqttOptions(options.mqtt, "upflow-watch");
    const FrameExchange* exchange = AttachExistingExchange(key, SegmentAccess::kReadOnly);
    std::unique_ptr<SnapshotWriter> snapshots;
    if (!options.snapshots.empty()) {
        snapshots = std::make_unique<SnapshotWriter>(options.snapshots);
    }
    std::vector<uint8_t> pixels(UPFLOW_FRAME_BYTES);
    std::unique_ptr<EventPublisher> publisher;
    if (mqtt) {
        publisher = OpenMqttPublisher(*mqtt, "upflow-watch");
    }
    ObserverSettings settings;
    settings.poll = std::chrono::microseconds(static_cast<int64_t>(options.pollMilliseconds * 1000.0));
    ResultObserver observer(exchange, settings);

    RunDescription run;
    run.tool = "upflow-watch";
    run.source = "segment " + SegmentKeyText(key);
    JsonLinesWriter writer(std::cout, options.eventsOnly);
    writer.Start(run);

    ObjectIdentities identities(ResolveCameraId(options.mqtt));
    ObservedFrame observed;
    std::optional<Clock::time_point> first;
    int64_t lastFrame = 0;
    double lastTime = 0.0, lastUnixTime = 0.0;
    while (observer.Next(observed, Interrupted)) {
        const Clock::time_point now = Clock::now();
        if (!first) {
            first = now;  // time counts from the first frame seen, as in the other tools
        }
        if (observed.missed > 0) {
            writer.Missed(observed.frame - observed.missed, observed.missed);
        }
        const double time = std::chrono::duration<double>(now - *first).count();
        const double unixTime =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        lastFrame = observed.frame;
        lastTime = time;
        lastUnixTime = unixTime;
        ObjectChanges changes = identities.Update(observed.results, observed.frame, time, unixTime);
        // The frame is the capture process's to refill once handed back; a
        // snapshot is taken only if it is still there, unchanged.
        if (snapshots && !changes.appeared.empty() && observer.ReadFramePixels(observed.slot, pixels.data())) {
            for (TrackedObject& o : changes.appeared) {
                o.snapshot = snapshots->Write(pixels.data(), observed.frame, o, {});
            }
        }
        writer.Frame(observed.frame, time, static_cast<int64_t>(std::time(nullptr)), changes,
                     identities.current());
        if (publisher) {
            publisher->Frame(observed.frame, unixTime, changes, identities.current().size());
            for (const std::string& notice : publisher->TakeNotices()) {
                writer.Notice(notice);
            }
        }
        if (!writer.good() || (options.frames > 0 && observer.finishedFrames() >= options.frames)) {
            break;
        }
    }
    if (!identities.current().empty()) {
        writer.Shutdown(lastFrame, lastTime, identities.current());
        if (publisher) {
            publisher->Shutdown(lastFrame, lastUnixTime, identities.current());
        }
    }
    writer.End(observer.finishedFrames(), identities.appearedCount(), Interrupted(), observer.missedFrames());
    if (publisher) {
        publisher->Finish();
    }
    // A signal is how a watch normally ends.
    return kExitOk;
}

}  // namespace
}  // namespace upflow::tools

int main(int argc, char** argv) {
    using namespace upflow::tools;
    CLI::App app(
        "Watches a running upflowd without taking part: maps its segment read-only, follows the "
        "frames its capture process hands over, and prints what upflowd publishes as JSON Lines "
        "events (appear, leave, and a frame line per frame seen). Runs until SIGINT or SIGTERM.",
        "upflow-watch");
    WatchOptions options;
    app.add_option("--key", options.key, "System V key of the segment (decimal or 0x hex)")
        ->type_name("KEY")
        ->capture_default_str();
    app.add_option("--poll", options.pollMilliseconds,
                   "Milliseconds between looks at the slot states; a list upflowd replaces sooner "
                   "than this can be missed (0.1..100)")
        ->type_name("MS")
        ->capture_default_str();
    app.add_option("--frames", options.frames, "Stop after upflowd has finished N frames")->type_name("N");
    app.add_flag("--events-only", options.eventsOnly, "Print only start, appear, leave, missed and end lines");
    AddMqttOptions(app, options.mqtt);
    app.add_option("--snapshots", options.snapshots,
                   "Write DIR/EVENTID.png, the frame with the new box drawn, for every appearing "
                   "object whose frame is still in its slot when the list is read")
        ->type_name("DIR");
    app.footer(R"(
Output: JSON Lines on standard output, as upflow-feed and upflow-replay print them:
  {"type":"start","tool":"upflow-watch","source":"segment KEY",...}   (parameters null)
  {"type":"missed","frame":I,"frames":N}   N lists replaced before they could be read
  {"type":"leave",...} {"type":"appear",...} {"type":"frame",...}
  {"type":"end","frames":N,"objects":K,"interrupted":B,"missed":M}
Frames count from the first hand-back seen (0). Exit status: 0 (also after a
signal), 1 when the segment cannot be attached, 2 bad command line.)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? kExitOk : kExitUsage;
    }
    try {
        InstallSignalHandlers();
        return Watch(options);
    } catch (const ToolError& e) {
        std::cout.flush();
        std::cerr << "upflow-watch: error: " << e.what() << '\n';
        if (e.status() == kExitUsage) {
            std::cerr << "Run with --help for more information.\n";
        }
        return e.status();
    } catch (const std::exception& e) {
        std::cerr << "upflow-watch: error: " << e.what() << '\n';
        return kExitFailure;
    }
}
