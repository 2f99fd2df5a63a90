// Events for integrators beyond standard output: an MQTT broker, in the
// topic layout home-automation and video-recorder software consume. Every
// camera has its own level under the prefix, so many share one broker.
//   PREFIX/CAMERA/available  "online" (retained); the broker's last will "offline"
//   PREFIX/CAMERA/objects    the number of objects published now (retained)
//   PREFIX/CAMERA/events     {"type":"new"|"end","id":..,"box":{..},"start":..,"end":..,"frame":..}
// MQTT is an optional part of the build (libmosquitto); without it, asking
// for it is an error that says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/result_log.h"

namespace upflow::tools {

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
};

class EventPublisher {
public:
    virtual ~EventPublisher() = default;
    // The events of one frame. `unixTime` is the frame's time in seconds since
    // 1970 (replay: its own clock); objects carry the first frame's.
    virtual void Frame(int64_t frame, double unixTime, const ObjectChanges& changes, size_t objectCount) = 0;
    // Sends what is still queued (waiting a few seconds for the broker), marks
    // the tool offline and disconnects. Throws ToolError when events could not
    // be delivered.
    virtual void Finish() = 0;
};

// Whether this build has MQTT.
bool MqttBuiltIn();

// Connects in the background and returns at once: events published while the
// broker cannot be reached wait in a bounded queue (see the .cpp for what is
// dropped beyond it). Throws ToolError for a host that cannot be resolved or
// a build without MQTT.
std::unique_ptr<EventPublisher> OpenMqttPublisher(const MqttConfig& config, const std::string& tool);

// The JSON of an event message, for the publisher and its tests.
std::string EventMessage(const char* type, const TrackedObject& object, int64_t frame, double startTime,
                         double endTime);

}  // namespace upflow::tools
