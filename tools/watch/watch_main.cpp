// upflow-watch: a passive observer of a running upflowd. Maps its segment
// read-only, follows the slot hand-backs of whatever capture process feeds it,
// and prints the objects upflowd publishes as the same JSON Lines events as
// the other tools. It never writes to the segment.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

#include "run/event_outputs.h"
#include "run/run_options.h"
#include "base/tool_error.h"
#include "run/tool_run.h"
#include "segment/existing_segment.h"
#include "watch/result_observer.h"
#include "watch/segment_presence.h"
#include "web/http_options.h"
#ifdef UPFLOW_WEB_VIEW
#include "watch/live_view.h"
#endif

namespace upflow::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTool = "upflow-watch";

struct WatchOptions {
    std::string key = std::to_string(UPFLOW_EXCHANGE_KEY);
    double pollMilliseconds = 1.0;
    int64_t frames = -1;
    bool eventsOnly = false;
    MqttOptions mqtt;
    std::string snapshots;
    std::string snapshotFormat = "jpeg";
    HttpOptions http;
    double healthTimeout = 10.0;
};

// How often the watch asks whether its segment is still there.
constexpr std::chrono::milliseconds kPresenceCheck{250};

int Watch(const WatchOptions& options) {
    const key_t key = ParseSegmentKey(options.key);
    if (!(options.pollMilliseconds >= 0.1 && options.pollMilliseconds <= 100.0)) {
        throw ToolError("--poll: must lie between 0.1 and 100 milliseconds", kExitUsage);
    }
    if (options.frames < -1 || options.frames == 0) {
        throw ToolError("--frames: must be at least 1", kExitUsage);
    }
    const EventOutputConfig outputConfig =
        ResolveEventOutputs(kTool, options.eventsOnly, options.snapshots, options.snapshotFormat, options.mqtt);
    if (!(options.healthTimeout > 0.0 && options.healthTimeout <= 86400.0)) {
        throw ToolError("--health-timeout: must lie between 0 and 86400 seconds", kExitUsage);
    }
#ifdef UPFLOW_WEB_VIEW
    std::unique_ptr<LiveView> live;
    if (!options.http.listen.empty()) {
        live = std::make_unique<LiveView>(LiveViewSettings{ResolveHttpOptions(options.http), options.healthTimeout});
    }
#else
    struct LiveView {};
    std::unique_ptr<LiveView> live;
    if (!options.http.listen.empty()) {
        throw ToolError("--http: this build has no web view (cpp-httplib was not found for its target)",
                        kExitUsage);
    }
#endif
    const FrameExchange* exchange = AttachExistingExchange(key, SegmentAccess::kReadOnly);
    SegmentPresence presence(key);
    EventOutputs outputs(kTool, std::cout, outputConfig);
    std::vector<uint8_t> pixels(UPFLOW_FRAME_BYTES);
    ObserverSettings settings;
    settings.poll = std::chrono::microseconds(static_cast<int64_t>(options.pollMilliseconds * 1000.0));
    auto observer = std::make_unique<ResultObserver>(exchange, settings);

    RunDescription run;
    run.tool = kTool;
    run.source = "segment " + SegmentKeyText(key);
    outputs.Start(run);
#ifdef UPFLOW_WEB_VIEW
    if (live) {
        live->Start();
        std::cerr << kTool << ": live view on " << live->url() << std::endl;
    }
#endif

    // The segment is looked for every kPresenceCheck while frames are awaited;
    // once it is removed, the watch waits for upflowd to create a new one and
    // follows that, counting frames on.
    bool gone = false;
    Clock::time_point lastPresenceCheck = Clock::now();
    const auto stop = [&] {
        if (Interrupted()) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now - lastPresenceCheck >= kPresenceCheck) {
            lastPresenceCheck = now;
            gone = presence.Check() != SegmentPresence::State::kSame;
        }
        return gone;
    };
    int64_t frameBase = 0;   // frames of the segments followed before this one
    int64_t missedBase = 0;
    [[maybe_unused]] int64_t restartsSeen = 0;

    ObservedFrame observed;
    std::optional<Clock::time_point> first;
    for (;;) {
        if (!observer->Next(observed, stop)) {
            if (!gone) {
                break;
            }
            // The objects went with the segment: whatever upflowd publishes
            // next is a new start. They leave now, not at the end of the run.
            if (!outputs.objects().empty()) {
                outputs.LetGo("gone");
                outputs.ForgetObjects();
            }
#ifdef UPFLOW_WEB_VIEW
            if (live) {
                live->Gone();
            }
#endif
            while (!Interrupted() && presence.Check() == SegmentPresence::State::kGone) {
                const timespec pause{0, 100'000'000};
                nanosleep(&pause, nullptr);
            }
            if (Interrupted()) {
                break;
            }
            frameBase += observer->finishedFrames();
            missedBase += observer->missedFrames();
            exchange = AttachExistingExchange(key, SegmentAccess::kReadOnly);
            presence.Remember();
            observer = std::make_unique<ResultObserver>(exchange, settings);
            restartsSeen = 0;
            gone = false;
#ifdef UPFLOW_WEB_VIEW
            if (live) {
                live->Attached(Clock::now());
                live->Restarted(frameBase);
            }
#endif
            continue;
        }
        observed.frame += frameBase;
        const Clock::time_point now = Clock::now();
        if (!first) {
            first = now;  // time counts from the first frame seen, as in the other tools
        }
        // The frame belongs to the capture side once handed back: it is
        // copied at once, and only for the pictures.
        [[maybe_unused]] bool pictureCopied = false;
#ifdef UPFLOW_WEB_VIEW
        if (live && live->WantsPicture(now)) {
            pictureCopied = observer->ReadFramePixels(observed.slot, pixels.data());
            if (!pictureCopied) {
                live->PictureDropped();
            }
        }
#endif
        if (observed.missed > 0) {
            // Written with the frame's lines, and checked with them.
            outputs.writer().Missed(observed.frame - observed.missed, observed.missed);
#ifdef UPFLOW_WEB_VIEW
            if (live) {
                live->Missed(observed.frame - observed.missed, observed.missed);
            }
#endif
        }
#ifdef UPFLOW_WEB_VIEW
        if (live && observer->restarts() > restartsSeen) {
            live->Restarted(observed.frame);
        }
#endif
        restartsSeen = observer->restarts();
        const double time = std::chrono::duration<double>(now - *first).count();
        const double unixTime =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        ObjectChanges changes = outputs.Update(observed.results, observed.frame, time, unixTime);
        // The frame is the capture process's to refill once handed back; a
        // snapshot is taken only if it is still there, unchanged.
        if (outputs.WantsPicture(changes) && observer->ReadFramePixels(observed.slot, pixels.data())) {
            outputs.WritePictures(changes, pixels.data(), observed.frame, {});
        }
        outputs.WriteFrame(observed.frame, time, static_cast<int64_t>(std::time(nullptr)), changes);
#ifdef UPFLOW_WEB_VIEW
        if (pictureCopied) {
            ExclusionZone zones[UPFLOW_ZONE_COUNT];
            std::memcpy(zones, exchange->zones, sizeof(zones));
            live->ShowPicture(observed.frame, pixels.data(), outputs.objects(), zones, now);
        }
        if (live) {
            live->Frame(observed.frame, time, frameBase + observer->finishedFrames(), changes, outputs.objects(), now);
        }
#endif
        outputs.Publish(observed.frame, unixTime, changes);
        if (!outputs.good() || (options.frames > 0 && frameBase + observer->finishedFrames() >= options.frames)) {
            break;
        }
    }
    outputs.LetGo("shutdown");
    outputs.End(frameBase + observer->finishedFrames(), Interrupted(), missedBase + observer->missedFrames());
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
        kTool);
    SetUpCommandLine(app, kTool);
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
                   "Write DIR/EVENTID.jpg, the frame with the new box drawn, for every appearing "
                   "object whose frame is still in its slot when the list is read; with --mqtt the "
                   "picture also goes to PREFIX/CAMERA/snapshot")
        ->type_name("DIR");
    AddSnapshotFormatOption(app, options.snapshotFormat);
    AddHttpOptions(app, options.http, "127.0.0.1:8080");
    app.add_option("--health-timeout", options.healthTimeout,
                   "With --http: /healthz answers 503 once upflowd has handed no frame back for this many "
                   "seconds")
        ->type_name("SECONDS")
        ->capture_default_str();
    app.footer(R"(
Output: JSON Lines on standard output, as upflow-feed and upflow-replay print them:
  {"type":"start","tool":"upflow-watch","source":"segment KEY",...}   (parameters null)
  {"type":"missed","frame":I,"frames":N}   N lists replaced before they could be read
  {"type":"leave",...} {"type":"appear",...} {"type":"frame",...}
  {"type":"end","frames":N,"objects":K,"interrupted":B,"missed":M}
Frames count from the first hand-back seen (0). Exit status: 0 (also after a
signal), 1 when the segment cannot be attached or standard output cannot be
written, 2 bad command line, 141 (quietly) when the reader of standard output
has gone.)");
    return RunCommandLine(app, argc, argv, kTool, [&] {
        InstallSignalHandlers();
        return Watch(options);
    });
}
