// The published objects of every frame as JSON Lines, with appear and leave
// events. upflowd never changes a tracked object's record while it stays
// tracked, so an object is recognised from frame to frame by its record.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "input/frame_source.h"

namespace upflow::tools {

struct TrackedObject {
    ObjectRect rect{};
    int64_t id = 0;
    int64_t firstFrame = 0;
    double firstTime = 0.0;
    std::string eventId;   // see EventId()
    std::string snapshot;  // the picture of its appearance, when one was written
    std::string leaveReason;  // set when it left for a reason of the run's own ("gap")
};

// The identity of one event across runs: CAMERA-YYYYMMDDTHHMMSS.mmmZ-SEQ, the
// camera, the object's start (UTC, to the millisecond) and its number in the
// run. With the wall clock a later run starts later, so no id comes back; on
// replay's own clock the same input and start time give the same ids.
std::string EventId(const std::string& cameraId, double unixTime, int64_t sequence);

struct ObjectChanges {
    std::vector<TrackedObject> appeared;
    std::vector<TrackedObject> left;
};

// Gives every published object an id that it keeps while the same record is
// published, and reports which objects appeared and which left.
class ObjectIdentities {
public:
    explicit ObjectIdentities(std::string cameraId = "upflow") : cameraId_(std::move(cameraId)) {}
    // `unixTime`: the frame's time in seconds since 1970, for the event ids.
    ObjectChanges Update(const ResultBlock& published, int64_t frame, double time, double unixTime);
    // The objects of the last update, in published order.
    const std::vector<TrackedObject>& current() const { return current_; }
    int64_t appearedCount() const { return nextId_ - 1; }

private:
    std::string cameraId_;
    std::vector<TrackedObject> current_;
    int64_t nextId_ = 1;
};

// The number of valid records of a result block (resultCount, kept to 0..10).
int32_t PublishedCount(const ResultBlock& block);

struct RunDescription {
    std::string tool;
    std::string source;
    std::optional<int64_t> frames;
    // The parameters the run sets; an observer sets none (null in the line).
    std::optional<uint8_t> holdSeconds;
    std::optional<uint8_t> sensitivity;
    std::optional<uint8_t> clearMask;
    std::optional<std::vector<ExclusionZone>> zones;  // the enabled ones
    std::optional<double> fps;
    // Where fps came from: "option" (--fps), "source" (what the input
    // declares: a Y4M header, a video's container, a stream), "default".
    std::optional<std::string> fpsFrom;
};

class JsonLinesWriter {
public:
    JsonLinesWriter(std::ostream& out, bool eventsOnly) : out_(out), eventsOnly_(eventsOnly) {}
    void Start(const RunDescription& run);
    // The events of one frame, then (unless events only) its frame line.
    void Frame(int64_t frame, double time, int64_t clock, const ObjectChanges& changes,
               const std::vector<TrackedObject>& objects);
    // The run stops while `objects` are still held: a leave line for each,
    // "reason":"shutdown", at the last frame seen (`frame`, `time`). A watch
    // whose segment was removed lets them go the same way, "reason":"gone".
    void Shutdown(int64_t frame, double time, const std::vector<TrackedObject>& objects,
                  const char* reason = "shutdown");
    // A line made elsewhere (the MQTT connection's notices), as it is.
    void Notice(const std::string& line) { out_ << line << '\n' << std::flush; }
    // Frames whose published lists were never read (an observer that fell
    // behind): `count` frames from `firstFrame` on.
    void Missed(int64_t firstFrame, int64_t count);
    // A live source was lost or came back.
    void Source(const SourceEvent& event);
    // `missed`: given by an observer, the frames it counted without their lists.
    // `expectedFrames`: what the source declared, given when the input ended
    // before it (a truncated video); the line then says "endedEarly":true.
    // `error`: why a failed run ended ("error":"..."), the message the tool
    // also prints on standard error.
    void End(int64_t frames, int64_t objects, bool interrupted, std::optional<int64_t> missed = std::nullopt,
             std::optional<int64_t> expectedFrames = std::nullopt, std::optional<std::string> error = std::nullopt);
    // False once standard output has gone (a closed pipe).
    bool good() const { return out_.good(); }

private:
    std::ostream& out_;
    bool eventsOnly_;
};

}  // namespace upflow::tools
