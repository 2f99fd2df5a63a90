// Where a run's events go: the JSON Lines on standard output, a picture of
// every appearing object, and MQTT. The frame loop of upflow-feed and
// upflow-replay and upflow-watch's loop both write through it, so that the
// three programs say the same things in the same order, whatever their
// frames come from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/event_publisher.h"
#include "output/object_identities.h"
#include "output/result_log.h"
#include "output/snapshots.h"
#include "run/run_options.h"

namespace upflow::tools {

// The event outputs as the command line asks for them, checked.
struct EventOutputConfig {
    bool eventsOnly = false;
    std::string cameraId;        // in the event ids, and the camera's topic level
    std::string snapshotFolder;  // empty: no pictures
    SnapshotFormat snapshotFormat = SnapshotFormat::kJpeg;
    std::optional<MqttConfig> mqtt;
};

// Checks --snapshot-format, the MQTT options and the camera id, in that
// order; throws ToolError as ParseSnapshotFormat(), ResolveMqttOptions() and
// ResolveCameraId() do.
EventOutputConfig ResolveEventOutputs(const std::string& tool, const EventOutputOptions& options);

// One frame as the outputs write it.
struct OutputFrame {
    int64_t index = 0;
    double time = 0.0;      // seconds since the first frame
    int64_t clock = 0;      // the pipeline's wall-clock second
    double unixTime = 0.0;  // seconds since 1970
    std::span<const ExclusionZone> zones;  // drawn into the pictures
    // The frame's pixels, asked for only when a picture is wanted; nullptr
    // when they are gone (the capture process refilled its slot).
    std::function<const uint8_t*()> pixels;
    // Not empty: every object that leaves on this frame leaves for this ("gap").
    std::string leaveReason;
};

class EventOutputs {
public:
    // Opens the snapshot folder, then the MQTT connection (either may throw
    // ToolError); nothing is written yet.
    EventOutputs(const std::string& tool, std::ostream& out, const EventOutputConfig& config);

    // The start line.
    void Start(const RunDescription& run);
    // Everything one frame writes, in the order every tool keeps: Update(),
    // the pictures (WritePictures()), the frame's lines (WriteFrame()), then
    // MQTT (Publish()). Returns what changed.
    ObjectChanges Frame(const ResultBlock& published, const OutputFrame& frame);
    // Follows the objects published for `frame`; remembered as the last frame
    // seen, where objects still held at the end leave.
    ObjectChanges Update(const ResultBlock& published, int64_t frame, double time, double unixTime);
    // Whether the frame's pixels are wanted: pictures are written and an
    // object appeared.
    bool WantsPicture(const ObjectChanges& changes) const;
    // The picture of every appearing object, drawn on `frame` with `zones`,
    // its path into the object's appear event; with MQTT and JPEG published
    // too. Nothing without a snapshot folder.
    void WritePictures(ObjectChanges& changes, const uint8_t* frame, int64_t index,
                       std::span<const ExclusionZone> zones);
    // The frame's events and frame line, checked (CheckStandardOutput()).
    // Lines the caller wrote since the last check without flushing go out
    // with them.
    void WriteFrame(int64_t frame, double time, int64_t clock, const ObjectChanges& changes);
    // The frame's events to MQTT, and the connection's notices into the
    // JSON Lines.
    void Publish(int64_t frame, double unixTime, const ObjectChanges& changes);
    // The connection notices into the JSON Lines; throws the ToolError of a
    // failure that ended the connection for good (the MQTT timeout passed).
    void CheckConnections();
    // When a watch noticed that its pipeline stopped: on the JSON Lines' clock
    // (seconds since the first frame) and in seconds since 1970.
    struct Noticed {
        double time = 0.0;
        double unixTime = 0.0;
    };
    // Every object still held leaves at the last frame seen, for `reason`
    // ("shutdown" at the end of a run; for a watch whose pipeline stopped,
    // the pipeline's state, with the moment it noticed), in the JSON Lines
    // (checked) and then on MQTT.
    void LetGo(const char* reason, std::optional<Noticed> noticed = std::nullopt);
    // Forgets the objects: whatever is published next appears anew, its ids
    // counting on.
    void ForgetObjects() { identities_.Forget(); }
    // The pipeline's state at a change: its line (checked), then MQTT's
    // retained status.
    void Status(const StatusEvent& status);
    // Finishes MQTT, then writes the end line (`frames`: frames seen; the
    // others as JsonLinesWriter::End()), checked. Events MQTT could not
    // deliver are the line's error, and its ToolError is thrown after it.
    void End(int64_t frames, bool interrupted, std::optional<int64_t> missed = std::nullopt,
             std::optional<int64_t> expectedFrames = std::nullopt);
    // The end line of a run that failed with `error`, unless End() wrote one.
    void EndWithError(int64_t frames, const std::string& error);

    // The objects published for the last frame, in published order.
    const std::vector<TrackedObject>& objects() const { return identities_.current(); }
    JsonLinesWriter& writer() { return writer_; }
    bool good() const { return writer_.good(); }

private:
    std::string cameraId_;
    std::unique_ptr<SnapshotWriter> snapshots_;
    std::unique_ptr<EventPublisher> publisher_;
    JsonLinesWriter writer_;
    ObjectIdentities identities_;
    int64_t lastFrame_ = 0;
    double lastTime_ = 0.0;
    double lastUnixTime_ = 0.0;
    bool ended_ = false;  // the end line is out
};

}  // namespace upflow::tools
