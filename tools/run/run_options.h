// The command line both tools share: the input, the parameters upflowd reads
// from the segment with every frame, pacing and the outputs.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <upflow/frame_exchange.h>

#include "base/parameters.h"
#include "input/frame_source.h"
#include "output/event_publisher.h"

namespace CLI {
class App;
}

namespace upflow::tools {

// MQTT as the command line gives it. The user name and password never come
// from the command line (other users see it in the process list): they come
// from --mqtt-credentials FILE, else from UPFLOW_MQTT_USERNAME and
// UPFLOW_MQTT_PASSWORD.
struct MqttOptions {
    std::string broker;  // HOST[:PORT]; empty: no MQTT
    std::string topic = "upflow";
    std::string credentialsFile;
    std::string cameraId;  // empty: the host name
    std::string caFile;    // TLS: the CA that signed the broker's certificate
    std::string certFile;  // TLS: this client's certificate and key, optional
    std::string keyFile;
    bool allowPlaintextPassword = false;
    double timeout = 0.0;  // seconds for a first answer from the broker; 0: retry for ever
    std::string discovery;  // Home Assistant's discovery prefix; empty: no discovery
};

// The camera's name in topics and event ids: --camera-id, else the host name
// (other characters become '-'). Letters, digits, '-' and '_' only, so that it
// is one topic level and safe in a file name; throws ToolError (kExitUsage)
// for a --camera-id that is not.
std::string ResolveCameraId(const MqttOptions& options);

// Checks the options and gathers the credentials; nullopt without --mqtt.
// `pictures`: the tool publishes a JPEG per appearance (--snapshots). Throws
// ToolError (kExitUsage for a bad option, kExitFailure for an unreadable
// credentials file).
std::optional<MqttConfig> ResolveMqttOptions(const MqttOptions& options, const std::string& tool,
                                             bool pictures = false);

// The four parameters as a command line or a studio query gives them, before
// ValidateRunOptions() checks them into Parameters.
struct ParameterTexts {
    std::string hold = "10";
    std::string sensitivity = "8";
    std::string clearMask = "0";
    std::vector<std::string> zones;  // one "x1,y1,x2,y2" per --zone, in order
};

// Where the events go, as the command line gives them: --events-only,
// --snapshots, --snapshot-format and the MQTT options, the same for every tool.
struct EventOutputOptions {
    bool eventsOnly = false;
    std::string snapshots;  // folder for a picture per appearing object; empty: none
    std::string snapshotFormat = "jpeg";
    MqttOptions mqtt;
};

// Where a tool's frames come from, for what the event outputs can promise.
enum class FrameOrigin {
    kOwnFrames,     // the tool holds each frame while its events are written (feed, replay)
    kCaptureSlots,  // upflow-watch: a capture process may refill a frame's slot before its list is read
};

// Registers the event outputs' options, with one text each; `origin` adds
// what upflow-watch's outputs cannot promise.
void AddEventOutputOptions(CLI::App& app, EventOutputOptions& options, FrameOrigin origin);

struct RunOptions : EventOutputOptions {
    // As given on the command line; Validate() turns them into the fields below.
    std::string input;
    std::string format = "auto";
    std::string scene;
    int64_t frames = -1;
    ParameterTexts parameterTexts;  // --hold, --sensitivity, --clear-mask, --zone
    double fps = 0.0;             // 0: not given
    bool fpsGiven = false;
    std::string annotate;
    bool noProgress = false;
    std::string streamCredentials;  // network stream: the owner-only file with its user name and password
    bool rtspOverUdp = false;
    double stallSeconds = 10.0;

    // Checked values.
    std::string cameraId;  // ResolveCameraId()
    SourceOptions source;
    Parameters parameters;  // --hold, --sensitivity, --clear-mask and --zone, checked
    std::optional<MqttConfig> mqttConfig;  // set by the tool once the options are checked
};

// Registers the shared options on `app`.
void AddRunOptions(CLI::App& app, RunOptions& options);

// Checks and converts what AddRunOptions collected; throws ToolError
// (status kExitUsage) naming the option and the problem.
void ValidateRunOptions(RunOptions& options);

// "x1,y1,x2,y2", four decimal integers 0..65535 with x1 <= x2 and y1 <= y2.
// The zone holds a box when x >= x1, x + width <= x2, y >= y1 and
// y + height <= y2 + 2. Throws ToolError (kExitUsage).
ExclusionZone ParseZone(std::string_view text);

// A byte given in decimal or as 0x hex ("10", "0x0a"); throws ToolError
// (kExitUsage) naming `option` when it is not a number in 0..255.
uint8_t ParseByteOption(std::string_view text, std::string_view option);

// The help text shared by both tools: formats and the JSON Lines output.
extern const char* const kInputHelp;
extern const char* const kOutputHelp;

}  // namespace upflow::tools
