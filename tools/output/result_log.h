// The published objects of every frame as JSON Lines, with appear and leave
// events (the objects and their identities: output/object_identities.h).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "input/frame_source.h"
#include "output/object_identities.h"

namespace upflow::tools {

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

// The pipeline's state as a watch tells it (its names: watch/pipeline_state.h),
// at a change: {"type":"status","state":..,"time":..,"clock":..,"lastFrame":..,
// "lastFrameTime":..}.
struct StatusEvent {
    std::string state;
    std::optional<double> time;  // when the watch noticed it, seconds since the first frame
    int64_t clock = 0;           // the same moment, seconds since 1970
    std::optional<int64_t> lastFrame;  // the last frame handed back before it
    std::optional<double> lastFrameTime;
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
    // whose pipeline stopped lets them go the same way, the reason being the
    // pipeline's state, with `noticed` (when it noticed, on the same clock as
    // `time`) as "noticed".
    void Shutdown(int64_t frame, double time, const std::vector<TrackedObject>& objects, const char* reason,
                  std::optional<double> noticed = std::nullopt);
    void Status(const StatusEvent& status);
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
