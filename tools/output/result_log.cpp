/*
 * Turns what happens during a run into JSON Lines: each method builds one object per line, dumps
 * it and writes it to the stream the writer was given. Keys keep the order in which they are set,
 * because the objects are ordered_json. The event and box helpers are shared, so a leave line has
 * the same leading fields whether a frame or a shutdown caused it. The writer keeps no record of
 * earlier lines: ages and durations come from the frame and time passed in and from the object's
 * own first frame and time.
 */
#include "output/event_kind.h"
#include "output/result_log.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string>
#include <nlohmann/json.hpp>

namespace upflow::tools {
namespace {

using nlohmann::ordered_json;

// The shortest decimal that reads back as the same float, as a JSON number:
// 0.75 rather than 0.75000000000000000.
double ShortFloat(float value) {
    // Infinity takes this path too. The JSON library would write either value as null, and readers
    // of fillRatio would then meet something other than a number.
    if (!std::isfinite(value)) {
        return 0.0;  // JSON has no NaN; the pipeline never publishes one
    }
    // Going through text drops the digits a plain widening to double would show: 0.1f becomes
    // "0.1" and then the double 0.1, where a cast would be dumped as 0.10000000149011612.
    return std::stod(fmt::format("{}", value));
}

// Keeps microseconds: 1/30 s becomes 33333 / 1e6 = 0.033333.
double Rounded(double seconds) { return std::round(seconds * 1e6) / 1e6; }

void PutBox(ordered_json& j, const ObjectRect& r) {
    j["x"] = r.x;
    j["y"] = r.y;
    j["width"] = r.width;
    j["height"] = r.height;
    j["pixelCount"] = r.pixelCount;
    j["fillRatio"] = ShortFloat(r.fillRatio);
}

// What every appear and leave line starts with.
void PutEvent(ordered_json& j, EventKind kind, const TrackedObject& o, int64_t frame, double time) {
    j["type"] = EventKindName(kind);
    j["frame"] = frame;
    j["time"] = Rounded(time);
    j["id"] = o.id;
    j["eventId"] = o.eventId;
    PutBox(j, o.rect);
}

// Sets only the common fields. The callers add "frames", "seconds" and "reason" themselves,
// because they count the frames differently.
void PutLeave(ordered_json& j, const TrackedObject& o, int64_t frame, double time) {
    PutEvent(j, EventKind::kLeave, o, frame, time);
}

}  // namespace

// An unset option is written as null rather than left out, so the start line has the same keys in
// every run. Both arms of each ?: are wrapped in ordered_json because they need one common type.
void JsonLinesWriter::Start(const RunDescription& run) {
    ordered_json j;
    j["type"] = "start";
    j["tool"] = run.tool;
    j["source"] = run.source;
    j["frames"] = run.frames ? ordered_json(*run.frames) : ordered_json(nullptr);
    j["hold"] = run.holdSeconds ? ordered_json(*run.holdSeconds) : ordered_json(nullptr);
    j["sensitivity"] = run.sensitivity ? ordered_json(*run.sensitivity) : ordered_json(nullptr);
    j["clearMask"] = run.clearMask ? ordered_json(*run.clearMask) : ordered_json(nullptr);
    // An empty list gives [], which says that no zone is enabled; null says that the run sets no
    // zones.
    if (run.zones) {
        ordered_json zones = ordered_json::array();
        for (const ExclusionZone& z : *run.zones) {
            zones.push_back({{"x1", z.x1}, {"y1", z.y1}, {"x2", z.x2}, {"y2", z.y2}});
        }
        j["zones"] = zones;
    } else {
        j["zones"] = nullptr;
    }
    j["fps"] = run.fps ? ordered_json(*run.fps) : ordered_json(nullptr);
    j["fpsFrom"] = run.fpsFrom ? ordered_json(*run.fpsFrom) : ordered_json(nullptr);
    out_ << j.dump() << '\n' << std::flush;
}

void JsonLinesWriter::Frame(int64_t frame, double time, int64_t clock, const ObjectChanges& changes,
                            const std::vector<TrackedObject>& objects) {
    for (const TrackedObject& o : changes.left) {
        ordered_json j;
        PutLeave(j, o, frame, time);
        // `frame` is the first one without the object, so it is not counted: first seen in 10 and
        // gone in 15 gives 5 frames, 10 to 14.
        j["frames"] = frame - o.firstFrame;
        j["seconds"] = Rounded(time - o.firstTime);
        if (!o.leaveReason.empty()) {
            j["reason"] = o.leaveReason;
        }
        out_ << j.dump() << '\n';
    }
    for (const TrackedObject& o : changes.appeared) {
        ordered_json j;
        PutEvent(j, EventKind::kAppear, o, frame, time);
        if (!o.snapshot.empty()) {
            j["snapshot"] = o.snapshot;
        }
        out_ << j.dump() << '\n';
    }
    // The events above are written in either mode; only this per-frame line depends on the flag.
    if (!eventsOnly_) {
        ordered_json j;
        j["type"] = "frame";
        j["frame"] = frame;
        j["time"] = Rounded(time);
        j["clock"] = clock;
        j["count"] = objects.size();
        ordered_json list = ordered_json::array();
        for (const TrackedObject& o : objects) {
            ordered_json item;
            item["id"] = o.id;
            PutBox(item, o.rect);
            // Zero in the object's first frame, unlike "frames" in a leave line, which is a count.
            item["ageFrames"] = frame - o.firstFrame;
            item["ageSeconds"] = Rounded(time - o.firstTime);
            list.push_back(item);
        }
        j["objects"] = list;
        out_ << j.dump() << '\n';
    }
    // One flush covers all lines of the frame, so a reader gets them promptly and a closed pipe
    // can show in good().
    out_ << std::flush;
}

// Here `frame` still held the objects, hence the + 1 below: first seen in 10 with 14 the last
// frame gives 5. "seconds" gets no such addition, so an object seen in a single frame has 1 frame
// and 0 seconds.
void JsonLinesWriter::Shutdown(int64_t frame, double time, const std::vector<TrackedObject>& objects,
                               const char* reason, std::optional<double> noticed) {
    for (const TrackedObject& o : objects) {
        ordered_json j;
        PutLeave(j, o, frame, time);
        j["frames"] = frame - o.firstFrame + 1;  // published up to the last frame seen
        j["seconds"] = Rounded(time - o.firstTime);
        j["reason"] = reason;
        if (noticed) {
            j["noticed"] = Rounded(*noticed);
        }
        out_ << j.dump() << '\n';
    }
    out_ << std::flush;
}

void JsonLinesWriter::Status(const StatusEvent& status) {
    ordered_json j;
    j["type"] = EventKindName(EventKind::kStatus);
    j["state"] = status.state;
    j["time"] = status.time ? ordered_json(Rounded(*status.time)) : ordered_json(nullptr);
    j["clock"] = status.clock;
    j["lastFrame"] = status.lastFrame ? ordered_json(*status.lastFrame) : ordered_json(nullptr);
    j["lastFrameTime"] = status.lastFrameTime ? ordered_json(Rounded(*status.lastFrameTime)) : ordered_json(nullptr);
    out_ << j.dump() << '\n' << std::flush;
}

// The range is `firstFrame` to firstFrame + count - 1: 100 and 3 mean 100, 101 and 102. There is
// no flush here, so the line may wait in the stream until a later call flushes.
void JsonLinesWriter::Missed(int64_t firstFrame, int64_t count) {
    ordered_json j;
    j["type"] = EventKindName(EventKind::kMissed);
    j["frame"] = firstFrame;
    j["frames"] = count;
    out_ << j.dump() << '\n';
}

// The two states carry different keys: a loss tells the reason and the retry delay, a return tells
// the gap and the attempts. An unknown number of lost frames is null, not 0.
void JsonLinesWriter::Source(const SourceEvent& event) {
    ordered_json j;
    j["type"] = "source";
    if (event.state == SourceEvent::State::kLost) {
        j["state"] = "lost";
        j["frame"] = event.frame;
        j["reason"] = event.reason;
        j["retrySeconds"] = Rounded(event.retrySeconds);
    } else {
        j["state"] = "reconnected";
        j["frame"] = event.frame;
        j["gapSeconds"] = Rounded(event.gapSeconds);
        j["framesLost"] = event.framesLost ? ordered_json(*event.framesLost) : ordered_json(nullptr);
        j["attempts"] = event.attempts;
    }
    out_ << j.dump() << '\n' << std::flush;
}

void JsonLinesWriter::End(int64_t frames, int64_t objects, bool interrupted, std::optional<int64_t> missed,
                          std::optional<int64_t> expectedFrames, std::optional<std::string> error) {
    ordered_json j;
    j["type"] = "end";
    j["frames"] = frames;
    j["objects"] = objects;
    j["interrupted"] = interrupted;
    if (missed) {
        j["missed"] = *missed;
    }
    // Follows from `expectedFrames` being given at all; it is not compared with `frames`, so a
    // caller must pass it only for an input that ended early.
    j["endedEarly"] = expectedFrames.has_value();
    if (expectedFrames) {
        j["expectedFrames"] = *expectedFrames;
    }
    if (error) {
        j["error"] = *error;
    }
    out_ << j.dump() << '\n' << std::flush;
}

}  // namespace upflow::tools
