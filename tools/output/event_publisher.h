// Events for integrators beyond standard output: an MQTT broker, in the
// topic layout home-automation and video-recorder software consume. Every
// camera has its own level under the prefix, so many share one broker.
//   PREFIX/CAMERA/available  "online" (retained); the broker's last will "offline"
//   PREFIX/CAMERA/objects    the number of objects published now (retained)
//   PREFIX/CAMERA/motion     "ON" while at least one object is published, else "OFF" (retained)
//   PREFIX/CAMERA/status     upflow-watch: the pipeline's state, running|idle|stuck|gone (retained)
//   PREFIX/CAMERA/events     {"type":"new"|"end","id":..,"eventId":..,"box":{..},"start":..,"end":..,"frame":..}
//   PREFIX/CAMERA/snapshot   the latest appearance's picture, JPEG bytes (retained)
// With discovery, Home Assistant's retained configs under DISCOVERY/... announce
// the camera as a device with those topics as its entities.
// MQTT is an optional part of the build (libmosquitto); without it, asking
// for it is an error that says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output/result_log.h"

namespace upflow::tools {

// Where event messages wait for the broker beyond a run: upflow-watch's
// event history (--history-db) keeps each with the event it tells of and
// removes it once the broker has acknowledged it, so that neither an outage
// of any length nor a restart loses one. Put() comes from the frame loop, the
// rest from the publisher's network thread.
class EventOutbox {
public:
    struct Message {
        int64_t sequence = 0;  // rising within a run, the order of sending
        std::string payload;
    };
    virtual ~EventOutbox() = default;
    // A message for the events topic about `eventId`, kept with that event's
    // next write to the store, in the order given.
    virtual void Put(const std::string& eventId, std::string payload) = 0;
    // Messages the store could not keep (it cannot be written): they wait in
    // the publisher's memory instead. Empties the list.
    virtual std::vector<std::string> TakeUnkept() = 0;
    // Kept messages after `sequence`, oldest first, at most `limit`.
    virtual std::vector<Message> After(int64_t sequence, int limit) = 0;
    // The broker acknowledged `sequence`.
    virtual void Delivered(int64_t sequence) = 0;
    // Writes the acknowledgements down (their messages go): at once when
    // `now`, otherwise only when enough have gathered or time has passed, so
    // that writes stay few.
    virtual void Settle(bool now) = 0;
    // Kept messages that retention removed before the broker had them, since
    // the last call.
    virtual int64_t TakeDropped() = 0;
    // Called from the frame loop whenever messages were kept, so that they go
    // out without waiting for the network thread's next look.
    virtual void OnKept(std::function<void()> hook) = 0;
    // Kept messages the broker has not acknowledged yet.
    virtual int64_t messagesWaiting() const = 0;
};

struct MqttConfig {
    // PREFIX/CAMERA, the folder of this camera's topics.
    std::string Base() const { return topic + "/" + cameraId; }

    std::string host;
    int port = 1883;
    std::string topic = "upflow";  // the prefix of every camera's topics
    std::string cameraId;          // the camera's level under the prefix
    std::string username;          // empty: none
    std::string password;
    std::string clientId;
    // TLS when caFile is set; the broker's certificate is always verified.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    double timeout = 0.0;  // seconds the broker has to answer a first time; 0: no limit
    std::string discoveryPrefix;  // Home Assistant's discovery prefix; empty: no discovery
    bool snapshots = false;       // pictures are published: discovery announces the image entity
    std::string version;          // the program's version, for the device's sw_version
    // The tool tells the pipeline's state (upflow-watch): discovery announces
    // the problem sensor on PREFIX/CAMERA/status.
    bool pipelineStatus = false;
    // Plain MQTT to a broker off this machine: events (and pictures) cross
    // the network readable; the publisher warns once at the start.
    bool clearToNetwork = false;
    // Asked while the publisher waits at the start: true ends the wait (a
    // signal).
    std::function<bool()> interrupted;
    // Called once, from the network thread, when a failure that retrying
    // cannot mend ends the run (the timeout passed, the credentials or the
    // certificate were refused), so that a tool waiting for frames stops
    // waiting; the failure itself is thrown by the next TakeNotices() or
    // Finish().
    std::function<void()> failed;
    // Event messages wait here rather than in memory (upflow-watch
    // --history-db); nullptr: a bounded queue in memory.
    EventOutbox* outbox = nullptr;
};

class EventPublisher {
public:
    virtual ~EventPublisher() = default;
    // The events of one frame. `unixTime` is the frame's time in seconds since
    // 1970 (replay: its own clock); objects carry the first frame's.
    virtual void Frame(int64_t frame, double unixTime, const ObjectChanges& changes, size_t objectCount) = 0;
    // The picture (JPEG) of `object`, which appears in the frame given next to
    // Frame(): sent, retained, after that frame's events. Only the latest
    // picture is state worth keeping, so one that cannot be sent now waits
    // alone for the next connect.
    virtual void Snapshot(const TrackedObject& object, std::span<const uint8_t> jpeg) = 0;
    // The tool stops while `objects` are still held: an end message for each,
    // "reason":"shutdown", and the count back to 0, so that nothing retained
    // says they are still there. `frame` and `unixTime` are the last frame's.
    // A watch whose pipeline stopped lets them go the same way, the reason
    // being the pipeline's state, with "noticed" (`noticedUnixTime`).
    virtual void Shutdown(int64_t frame, double unixTime, const std::vector<TrackedObject>& objects,
                          const char* reason, std::optional<double> noticedUnixTime = std::nullopt) = 0;
    // The pipeline's state, retained on PREFIX/CAMERA/status now and again on
    // every connect.
    virtual void Status(const std::string& state) = 0;
    // Sends what is still queued (waiting a few seconds for the broker, and
    // not at all when nothing is queued or in flight), marks the tool offline
    // and disconnects. Throws ToolError when events could not be delivered, or
    // for a failure that retrying cannot mend.
    virtual void Finish() = 0;
    // What happened to the connection since the last call, as JSON lines
    // {"type":"mqtt","state":"plaintext"|"unreachable"|"lost"|"connected"|"dropped",...}
    // for the event stream (each was on standard error at once). Throws
    // ToolError for a failure that retrying cannot mend: credentials the
    // broker refuses, a broker certificate that fails verification, a broker
    // silent past the timeout.
    virtual std::vector<std::string> TakeNotices() = 0;
};

// Whether this build has MQTT.
bool MqttBuiltIn();

// Connects in the background, waiting a few seconds for the first answer:
// events published while the broker cannot be reached wait in a bounded queue
// (see the .cpp for what is dropped beyond it). Throws ToolError for a host
// that cannot be resolved, TLS files the library refuses, credentials or a
// certificate refused at the first connect, or a build without MQTT.
std::unique_ptr<EventPublisher> OpenMqttPublisher(const MqttConfig& config, const std::string& tool);

// The JSON of an event message, for the publisher and its tests.
// `reason`: given for an end at shutdown or when the pipeline stopped, then
// with the moment it was noticed (`noticedTime`, seconds since 1970).
// `snapshotTopic`: where the picture of a `new` event goes, when one was taken.
std::string EventMessage(const char* type, const TrackedObject& object, int64_t frame, double startTime,
                         double endTime, const char* reason = nullptr, const std::string& snapshotTopic = {},
                         std::optional<double> noticedTime = std::nullopt);

}  // namespace upflow::tools
