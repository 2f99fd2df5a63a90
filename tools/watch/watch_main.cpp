// upflow-watch: a passive observer of a running upflowd. Maps its segment
// read-only, follows the slot hand-backs of whatever capture process feeds it,
// and prints the objects upflowd publishes as the same JSON Lines events as
// the other tools. It never writes to the segment.
#include <CLI/CLI.hpp>
#include <sys/shm.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iostream>

#include "exchange/exchange_segment.h"
#include "run/event_outputs.h"
#include "run/run_options.h"
#include "base/tool_error.h"
#include "run/tool_run.h"
#include "segment/existing_segment.h"
#include "watch/pipeline_state.h"
#include "onvif/onvif_device.h"
#include "output/event_history.h"
#include "output/jpeg_encoding.h"
#include "watch/result_observer.h"
#include "watch/segment_presence.h"
#include "watch/watch_clock.h"
#include "watch/pipeline_view.h"
#include "web/http_options.h"

namespace upflow::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTool = "upflow-watch";

struct WatchOptions : EventOutputOptions {
    std::string key = std::to_string(UPFLOW_EXCHANGE_KEY);
    double pollMilliseconds = 1.0;
    int64_t frames = -1;
    HttpOptions http;
    OnvifOptions onvif;
    double healthTimeout = 10.0;
    HistorySettings history;
};

// How often the watch looks at the segment as a whole (its presence,
// upflowd's lock, the slots and the progress word) while frames are awaited:
// a change of the pipeline's state is told within this, well inside the 2 s
// that /healthz promises.
constexpr std::chrono::milliseconds kLookInterval{250};

int Watch(const WatchOptions& options) {
    const key_t key = ParseSegmentKey(options.key);
    if (!(options.pollMilliseconds >= 0.1 && options.pollMilliseconds <= 100.0)) {
        throw ToolError("--poll: must lie between 0.1 and 100 milliseconds", kExitUsage);
    }
    if (options.frames < -1 || options.frames == 0) {
        throw ToolError("--frames: must be at least 1", kExitUsage);
    }
    EventOutputConfig outputConfig = ResolveEventOutputs(kTool, options);
    if (outputConfig.mqtt) {
        outputConfig.mqtt->pipelineStatus = true;
    }
    if (!(options.healthTimeout > 0.0 && options.healthTimeout <= 86400.0)) {
        throw ToolError("--health-timeout: must lie between 0 and 86400 seconds", kExitUsage);
    }
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.healthTimeout));
    // Before the live view, which serves it and so must go first.
    std::unique_ptr<EventHistory> history;
    if (!options.history.path.empty()) {
        HistorySettings settings = options.history;
        settings.snapshotFolder = outputConfig.snapshotFolder;
        settings.pictureUrls = !options.http.listen.empty();
        history = std::make_unique<EventHistory>(settings);
        if (outputConfig.mqtt) {
            // Event messages wait in the store until the broker has them.
            outputConfig.mqtt->outbox = history.get();
        }
    }
    std::unique_ptr<PipelineView> live = OpenLiveView(options.http, UPFLOW_VERSION);
    std::optional<OnvifConfig> onvifConfig;
    if (!options.onvif.listen.empty()) {
        onvifConfig = ResolveOnvifOptions(options.onvif, outputConfig.cameraId, UPFLOW_VERSION);
    }
    const FrameExchange* exchange = AttachExistingExchange(key, SegmentAccess::kReadOnly);
    SegmentPresence presence(key);
    EventOutputs outputs(kTool, std::cout, outputConfig);
    // The store's changes of condition (full, read-only, writable again)
    // into the JSON Lines beside the events.
    const auto historyNotices = [&] {
        if (history) {
            for (const std::string& notice : history->TakeNotices()) {
                outputs.writer().Notice(notice);
            }
        }
    };
    std::vector<uint8_t> pixels(UPFLOW_FRAME_BYTES);
    ObserverSettings settings;
    settings.poll = std::chrono::microseconds(static_cast<int64_t>(options.pollMilliseconds * 1000.0));
    auto observer = std::make_unique<ResultObserver>(exchange, settings);

    RunDescription run;
    run.tool = kTool;
    run.source = "segment " + SegmentKeyText(key);
    outputs.Start(run);
    historyNotices();
    if (live) {
        if (history) {
            live->ServeHistory(history.get());
        }
        live->Start();
        std::cerr << kTool << ": live view on " << live->url() << std::endl;
        if (onvifConfig) {
            onvifConfig->snapshotUri = live->url() + "snapshot.jpg";
        }
    }
    std::unique_ptr<OnvifDevice> onvif = onvifConfig ? StartOnvifDevice(*onvifConfig) : nullptr;
    if (onvif) {
        std::cerr << kTool << ": onvif device on " << onvif->url() << std::endl;
    }

    // The pipeline's state (watch/pipeline_state.h), from a look at the
    // segment every kLookInterval while frames are awaited and from every
    // frame. Its changes are told at once, everywhere; leaving running lets
    // every held object go, with the state as the reason, and whatever
    // upflowd publishes once frames come back is new.
    PipelineStateTracker tracker(timeout, Clock::now());
    PipelineState told = PipelineState::kRunning;
    bool segmentRemoved = false;
    std::string why;  // what showed the state, in words
    std::optional<Clock::time_point> first;
    std::optional<int64_t> lastFrame;
    double lastFrameTime = 0.0;
    Clock::time_point lastLook = Clock::now();
    // After outputs.LetGo(), so that each end's MQTT message is kept with
    // the end itself.
    const auto historyLetGo = [&](const char* reason) {
        if (history && lastFrame) {
            for (const TrackedObject& o : outputs.objects()) {
                // Still published at the last frame seen: gone after it.
                history->Left(o, *lastFrame + 1, UnixNow(), reason);
            }
        }
        if (history) {
            history->KeepMessages();
            historyNotices();
        }
    };
    const auto look = [&](Clock::time_point now) {
        lastLook = now;
        const SegmentLook seen = presence.Look(exchange);
        segmentRemoved = !seen.present;
        why = !seen.present          ? "the segment was removed"
              : !seen.consumerLocked ? "upflowd's lock is free: no upflowd serves the segment"
                                     : "";
        if (live) {
            live->Progress(seen.progress);
        }
        tracker.Look(seen, now);
    };
    const auto tell = [&](bool always) {
        const PipelineState state = tracker.state();
        if (state == told && !always) {
            return;
        }
        const Clock::time_point since = tracker.since();
        const double noticedUnix = UnixNow() - Seconds(Clock::now() - since);
        const std::optional<double> noticed =
            first ? std::optional<double>(Seconds(since - *first)) : std::nullopt;
        StatusEvent line;
        line.state = PipelineStateName(state);
        line.time = noticed;
        line.clock = static_cast<int64_t>(std::floor(noticedUnix));
        line.lastFrame = lastFrame;
        if (lastFrame) {
            line.lastFrameTime = lastFrameTime;
        }
        outputs.Status(line);
        if (onvif && state != PipelineState::kRunning) {
            onvif->PipelineStopped(noticedUnix, told == PipelineState::kRunning ? outputs.objects()
                                                                                  : std::vector<TrackedObject>{});
        }
        if (live) {
            live->Status(line, state, since, why);
        }
        if (told == PipelineState::kRunning && state != PipelineState::kRunning && !outputs.objects().empty()) {
            if (live) {
                live->LetGo(*lastFrame, lastFrameTime, outputs.objects(), line.state.c_str(), noticed.value_or(0.0));
            }
            outputs.LetGo(line.state.c_str(), EventOutputs::Noticed{noticed.value_or(0.0), noticedUnix});
            historyLetGo(line.state.c_str());
            outputs.ForgetObjects();
        }
        told = state;
    };
    // While frames are awaited: a signal, or a state to tell.
    const auto stop = [&] {
        if (Interrupted()) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now - lastLook >= kLookInterval) {
            look(now);
        }
        return segmentRemoved || tracker.state() != told;
    };
    look(Clock::now());
    tell(true);

    int64_t frameBase = 0;   // frames of the segments followed before this one
    int64_t missedBase = 0;
    int64_t restartsSeen = 0;

    ObservedFrame observed;
    for (;;) {
        if (!observer->Next(observed, stop)) {
            if (Interrupted()) {
                break;
            }
            tell(false);
            if (!segmentRemoved) {
                continue;
            }
            // The segment went: the watch waits for upflowd to create a new
            // one and follows that, counting frames on.
            while (!Interrupted() && presence.Check() == SegmentPresence::State::kGone) {
                const timespec pause{0, 100'000'000};
                nanosleep(&pause, nullptr);
            }
            if (Interrupted()) {
                break;
            }
            frameBase += observer->finishedFrames();
            missedBase += observer->missedFrames();
            // The old segment is removed, but the kernel keeps it, 783796
            // bytes, for as long as anyone has it attached.
            observer.reset();
            shmdt(exchange);
            exchange = nullptr;
            exchange = AttachExistingExchange(key, SegmentAccess::kReadOnly);
            presence.Remember();
            observer = std::make_unique<ResultObserver>(exchange, settings);
            restartsSeen = 0;
            tracker.Attached(Clock::now());
            look(Clock::now());
            if (live) {
                live->Restarted(frameBase);
            }
            continue;
        }
        observed.frame += frameBase;
        const Clock::time_point now = Clock::now();
        if (!first) {
            first = now;  // time counts from the first frame seen, as in the other tools
        }
        tracker.FrameHandedBack(now);
        tell(false);
        // The frame belongs to the capture side once handed back: it is
        // copied at once, and only for the pictures.
        bool pictureCopied = false;
        if (live && live->WantsPicture(now)) {
            pictureCopied = observer->ReadFramePixels(observed.slot, pixels.data());
            if (!pictureCopied) {
                live->PictureDropped();
            }
        }
        if (observed.missed > 0) {
            // Written with the frame's lines, and checked with them.
            outputs.writer().Missed(observed.frame - observed.missed, observed.missed);
            if (live) {
                live->Missed(observed.frame - observed.missed, observed.missed);
            }
        }
        if (live && observer->restarts() > restartsSeen) {
            live->Restarted(observed.frame);
        }
        restartsSeen = observer->restarts();
        const double time = Seconds(now - *first);
        lastFrame = observed.frame;
        lastFrameTime = time;
        const double unixTime = UnixNow();
        // The frame is the capture process's to refill once handed back; a
        // snapshot is taken only if it is still there, unchanged (or from
        // the whole copy the live view took of it).
        OutputFrame at;
        at.index = observed.frame;
        at.time = time;
        at.clock = static_cast<int64_t>(std::time(nullptr));
        at.unixTime = unixTime;
        at.pixels = [&]() -> const uint8_t* {
            return pictureCopied || observer->ReadFramePixels(observed.slot, pixels.data()) ? pixels.data() : nullptr;
        };
        const ObjectChanges changes = outputs.Frame(observed.results, at);
        if (history && (!changes.appeared.empty() || !changes.left.empty())) {
            // Leaves first, as in the JSON Lines; a thumbnail only while the
            // frame is still the one the objects appeared in.
            for (const TrackedObject& o : changes.left) {
                history->Left(o, observed.frame, unixTime, o.leaveReason);
            }
            const uint8_t* grey = changes.appeared.empty() || !JpegEncodingBuiltIn() ? nullptr : at.pixels();
            ExclusionZone zones[UPFLOW_ZONE_COUNT];
            std::memcpy(zones, exchange->zones, sizeof(zones));
            for (const TrackedObject& o : changes.appeared) {
                history->Appeared(o, unixTime,
                                  grey ? HistoryThumbnail(grey, observed.frame, o, zones) : std::vector<uint8_t>{});
            }
            history->KeepMessages();
            historyNotices();
        }
        if (pictureCopied) {
            ExclusionZone zones[UPFLOW_ZONE_COUNT];
            std::memcpy(zones, exchange->zones, sizeof(zones));
            live->ShowPicture(observed.frame, pixels.data(), outputs.objects(), zones, now);
        }
        if (live) {
            // upflowd's own count, read after the frame: never behind the watch's.
            live->Progress(LoadProgressWord(exchange));
            live->Frame(observed.frame, time, frameBase + observer->finishedFrames(), changes, outputs.objects(), now);
        }
        if (onvif) {
            onvif->Frame(unixTime, changes, outputs.objects().size());
        }
        if (!outputs.good() || (options.frames > 0 && frameBase + observer->finishedFrames() >= options.frames)) {
            break;
        }
    }
    outputs.LetGo("shutdown");
    historyLetGo("shutdown");
    outputs.End(frameBase + observer->finishedFrames(), SignalReceived(), missedBase + observer->missedFrames());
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
    AddEventOutputOptions(app, options, FrameOrigin::kCaptureSlots);
    HttpListenFlag http;
    http.name = "--http";
    http.serves = "the live view";
    http.address = "127.0.0.1:8080";
    http.pictureRate = true;
    AddHttpOptions(app, options.http, http);
    app.add_option("--health-timeout", options.healthTimeout,
                   "Seconds without a frame handed back after which the pipeline counts as idle (no frame "
                   "waits for upflowd) or stuck (one does): held objects leave, the state is told on the "
                   "JSON Lines, MQTT and /healthz")
        ->type_name("SECONDS")
        ->capture_default_str();
    AddOnvifOptions(app, options.onvif);
    app.add_option("--history-db", options.history.path,
                   "Keep every appearance and leave, with a small picture of the appearance, in this SQLite "
                   "file (created if missing; the live view serves it as /api/history); with --mqtt, every event "
                   "message waits in it until the broker has it, across outages and restarts. A full or read-only "
                   "file is reported and the other outputs go on")
        ->type_name("FILE");
    app.add_option("--history-keep-days", options.history.keepDays,
                   "Remove stored events older than this many days, with their pictures and their --snapshots "
                   "files; 0: no limit")
        ->type_name("DAYS")
        ->capture_default_str();
    app.add_option("--history-max-mb", options.history.maxMegabytes,
                   "Remove the oldest stored events while the history file is larger than this many megabytes "
                   "(10^6 bytes; its write-ahead log adds at most about 0.3 MB); 0: no limit")
        ->type_name("MB")
        ->capture_default_str();
    app.footer(R"(
Output: JSON Lines on standard output, as upflow-feed and upflow-replay print them:
  {"type":"start","tool":"upflow-watch","source":"segment KEY",...}   (parameters null)
  {"type":"missed","frame":I,"frames":N}   N lists replaced before they could be read
  {"type":"status","state":S,...}   S: running, idle, stuck or gone; at the start and at every change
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
