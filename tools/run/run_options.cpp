/*
 * Turns the command line the tools share into checked settings, in two stages. The Add functions
 * only register options and bind them to fields of a RunOptions object, so parsing just stores raw
 * values there. Afterwards ValidateRunOptions converts the input, parameter and stream fields in
 * place, while ResolveMqttOptions separately builds a broker configuration or returns nullopt.
 * Both report a bad value by throwing ToolError with a text that names the option, and numbers
 * kept as text pass through one small decimal parser whose negative results mark the two kinds of
 * failure. The options object must outlive the parse, because CLI11 writes through the references
 * taken at registration.
 */
#include "run/run_options.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cmath>
#include <string>

#include "scene/scene_generator.h"
#include "base/credentials_file.h"
#include "input/network_stream.h"
#include "base/tool_error.h"
#include "base/address_rules.h"

namespace upflow::tools {
namespace {

// Negative results cannot collide with a parsed value, since the parser accepts no sign. Two
// separate codes let callers tell "not a number" from "outside the range" in their messages.
constexpr int64_t kNotANumber = -1;
constexpr int64_t kTooLarge = -2;

// A decimal integer (surrounding blanks allowed); kNotANumber, or kTooLarge
// for more than nine digits.
int64_t ParseSmallDecimal(std::string_view text) {
    // Spaces are stripped at both ends only. A tab, or a space between digits, reaches the digit
    // loop and makes the text not a number.
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    // Empty or all-blank text is not zero. This is what makes a missing zone coordinate, as in
    // "1,,3,4", an error.
    if (text.empty()) {
        return kNotANumber;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return kNotANumber;
        }
        // The value stops growing once it reaches 1,000,000,000, so a text of any length cannot
        // overflow. The loop still runs to the end, so a later non-digit wins: "12345678901x" is
        // not a number rather than too large. Leading zeros do not count towards the limit, as
        // "0000000000005" gives 5.
        value = value < 1'000'000'000 ? value * 10 + (c - '0') : value;
    }
    return value >= 1'000'000'000 ? kTooLarge : value;
}

// Four comma-separated whole numbers, as a zone is written.
bool LooksLikeZone(std::string_view text) {
    // A rough test that serves only to choose a better error message. It checks neither ranges nor
    // empty parts, so ",,," passes, while a space or a sign makes it fail. ParseZone does the real
    // checking.
    int commas = 0;
    for (char c : text) {
        if (c == ',') {
            ++commas;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return commas == 3;
}

}  // namespace

// The 130560 bytes of a raw frame are 480 * 272 pixels at one byte each. The text ends in the
// middle of a line, so the scene names can follow it directly.
const char* const kInputHelp = R"(Inputs (480 x 272 grey frames):
  FILE.raw|.gray|.y8  raw frames, 130560 bytes each, nothing between them
  -                   raw frames (or a Y4M stream) on standard input
  FILE.y4m            YUV4MPEG2, 480x272, C mono/gray or 4:2:0 (the Y plane is used)
  FOLDER              binary PGM (P5, 8-bit, 480x272) files, in name order
  FILE.pgm            a single PGM frame
  any other file      decoded and scaled to 480x272 grey by ffmpeg
  --scene NAME        a built-in generated scene: )";

// The raw string opens with a line break, which is part of the text and sets this section off from
// whatever is printed before it.
const char* const kOutputHelp = R"(
Output: JSON Lines on standard output, one object per line:
  {"type":"start","tool":...,"source":...,"frames":N|null,"hold":H,"sensitivity":S,
   "clearMask":M,"zones":[{"x1":..,"y1":..,"x2":..,"y2":..}],"fps":F|null}
  {"type":"leave","frame":I,"time":T,"id":K,<box>,"frames":N,"seconds":D}
  {"type":"appear","frame":I,"time":T,"id":K,<box>}
  {"type":"frame","frame":I,"time":T,"clock":C,"count":N,
   "objects":[{"id":K,<box>,"ageFrames":A,"ageSeconds":D}]}
  {"type":"end","frames":N,"objects":K,"interrupted":false}
<box> is "x","y","width","height","pixelCount","fillRatio" of the published record.
Per frame the leave events come first, then the appear events, then the frame
line. An object keeps its id while upflowd publishes the same record for it;
time is seconds since the first frame, clock the pipeline's wall-clock second.
Exit status: 0 done, 1 bad input or failed run, 2 bad command line,
3 no consumer took a frame in time (upflow-feed), 130 interrupted,
141 (no message) standard output closed by its reader.)";

// Defaults shown in the help are captured from `options` during this call, so a tool that wants
// other defaults must set them before calling. Nothing is range-checked here; ValidateRunOptions
// has to run after the parse.
void AddRunOptions(CLI::App& app, RunOptions& options) {
    app.add_option("input", options.input, "Input file, folder or '-' (see Inputs below)")
        ->type_name("INPUT");
    app.add_option("--format", options.format, "Force the input format: auto, raw, y4m, pgm, video")
        ->type_name("FORMAT")
        ->capture_default_str();
    // Joins the names with ", " and no separator before the first, so the help follows the scene
    // generator's own list and needs no edit when a scene is added.
    std::string names;
    for (std::string_view n : scene::BuiltinSceneNames()) {
        names += (names.empty() ? "" : ", ") + std::string(n);
    }
    app.add_option("--scene", options.scene, "Use a built-in generated scene (" + names + ")")
        ->type_name("NAME");
    app.add_option("--frames", options.frames, "Stop after N frames (scenes: their length)")
        ->type_name("N");
    // Bound to a string rather than a number, as are the sensitivity and the mask, so that
    // ParseByteOption can accept hex and word the range errors itself.
    app.add_option("--hold", options.parameterTexts.hold, "holdSeconds: seconds an object stays reported (0..255)")
        ->type_name("SECONDS")
        ->capture_default_str();
    app.add_option("--sensitivity", options.parameterTexts.sensitivity,
                   "Sensitivity level 0..255. Within each band 0..4, 5..10, 11..15 a higher level "
                   "reports slower rises; a higher band needs fewer frames (4, 3, 2 of the last 6) but "
                   "starts with a much faster rise, so the steps are uneven. 16..255 act like 8. "
                   "Table: tools/README.md")
        ->type_name("LEVEL")
        ->capture_default_str();
    app.add_option("--clear-mask", options.parameterTexts.clearMask,
                   "clearMask: bit k drops tracked object k on every frame (0..255, 0x.. hex)")
        ->type_name("MASK")
        ->capture_default_str();
    // One zone per --zone, so that an input after a zone is not taken for one.
    app.add_option("--zone", options.parameterTexts.zones,
                   "Exclusion zone x1,y1,x2,y2 (pixels, 0..65535, x1 <= x2, y1 <= y2); one zone per --zone, "
                   "repeat --zone for up to 8 zones. A box wholly inside a zone (x >= x1, x + width <= x2, "
                   "y >= y1, y + height <= y2 + 2) is not reported; a box that only overlaps it is")
        ->allow_extra_args(false)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("X1,Y1,X2,Y2");
    // A callback instead of a plain binding, because two fields must change together. fpsGiven
    // separates an explicit "--fps 0", which validation refuses, from an absent option, which
    // leaves fps at 0.
    app.add_option_function<double>(
           "--fps",
           [&options](double fps) {
               options.fps = fps;
               options.fpsGiven = true;
           }, "Frames per second of the input")
        ->type_name("F");
    app.add_option("--annotate", options.annotate,
                   "Write the frames with the reported boxes drawn: out.mp4 (or another video format ffmpeg "
                   "knows by its extension), out.gif, or dir/ for frame_00001.png ...")
        ->type_name("PATH");
    // RunOptions derives from EventOutputOptions, so these options land in the same object. The
    // origin changes only the help wording here.
    AddEventOutputOptions(app, options, FrameOrigin::kOwnFrames);
    app.add_flag("--no-progress", options.noProgress, "No progress bar on standard error (it is shown only when standard error is a "
                 "terminal and the length is known)");
    app.add_option("--stream-credentials", options.streamCredentials,
                   "Network stream: file with the camera's user name and password, lines 'username=NAME' "
                   "and 'password=SECRET', readable by its owner only (else UPFLOW_STREAM_USERNAME and "
                   "UPFLOW_STREAM_PASSWORD); a URL with a user name in it is refused")
        ->type_name("FILE");
    app.add_flag("--rtsp-udp", options.rtspOverUdp, "Network stream: RTSP over UDP (default: TCP, which passes firewalls and loses nothing)");
    app.add_option("--stall-timeout", options.stallSeconds,
                   "Network stream: seconds without a frame after which the stream is reopened (0.5..3600)")
        ->type_name("SECONDS")
        ->capture_default_str();
}

namespace {

// The user name and password of a network stream: from the owner-only file,
// else from the environment.
void ResolveStreamCredentials(const RunOptions& options, StreamOptions& stream) {
    // The two sources are never mixed: once a file is named, the environment is not consulted,
    // even if the file leaves one of the values empty.
    if (options.streamCredentials.empty()) {
        if (const char* user = std::getenv("UPFLOW_STREAM_USERNAME")) {
            stream.username = user;
        }
        if (const char* password = std::getenv("UPFLOW_STREAM_PASSWORD")) {
            stream.password = password;
        }
    } else {
        const UserPassword credentials = ReadUserPasswordFile(options.streamCredentials, "--stream-credentials");
        stream.username = credentials.username;
        stream.password = credentials.password;
    }
    // A user name without a password is accepted; only the reverse is an error.
    if (stream.username.empty() && !stream.password.empty()) {
        throw ToolError("--stream-credentials: a password without a user name", kExitUsage);
    }
}

}  // namespace

namespace {

// Registers the broker options without judging them. Which ones need --mqtt, and which need each
// other, is decided in ResolveMqttOptions, when all values are known.
void AddMqttOptions(CLI::App& app, MqttOptions& options) {
    app.add_option("--mqtt", options.broker,
                   "Publish events to the MQTT broker at HOST[:PORT] (port 1883 by default; [::1]:1883 for "
                   "IPv6), or "
                   "mqtts://HOST[:PORT] with TLS (port 8883): PREFIX/CAMERA/events, PREFIX/CAMERA/objects, "
                   "PREFIX/CAMERA/motion, PREFIX/CAMERA/available, PREFIX/CAMERA/snapshot. A broker that "
                   "cannot be reached, from the start on, is tried again after 1 s, then after pauses "
                   "doubling up to 8 s; plain MQTT to a broker off this machine is warned about once")
        ->type_name("[mqtts://]HOST[:PORT]");
    app.add_option("--camera-id", options.cameraId,
                   "This camera's name in MQTT topics (PREFIX/NAME/...) and event ids (letters, digits, "
                   "'-', '_'; default: the host name up to its first dot)")
        ->type_name("NAME");
    app.add_option("--mqtt-cafile", options.caFile,
                   "TLS: the CA certificate (PEM) that signed the broker's; the broker's certificate and "
                   "its name (or address) are always verified")
        ->type_name("FILE");
    app.add_option("--mqtt-cert", options.certFile, "TLS: this client's certificate (PEM), with --mqtt-key, for brokers that ask for one")
        ->type_name("FILE");
    app.add_option("--mqtt-key", options.keyFile,
                   "TLS: this client's private key (PEM, readable by its owner only), with --mqtt-cert")
        ->type_name("FILE");
    app.add_flag("--mqtt-allow-plaintext-password", options.allowPlaintextPassword,
                 "Send the password without TLS to a broker that is not on this machine (refused "
                 "otherwise; a loopback broker is always allowed)");
    app.add_option("--mqtt-timeout", options.timeout,
                   "Give up, with exit status 1, when the broker has not answered within S seconds of the "
                   "start, also while waiting for frames; the message says what the last attempt met "
                   "(default: keep trying)")
        ->type_name("S");
    app.add_option("--mqtt-topic", options.topic, "Topic prefix for --mqtt")
        ->type_name("PREFIX")
        ->capture_default_str();
    app.add_option("--mqtt-credentials", options.credentialsFile,
                   "File with the broker's user name and password, lines 'username=NAME' and "
                   "'password=SECRET', readable by its owner only (else UPFLOW_MQTT_USERNAME and "
                   "UPFLOW_MQTT_PASSWORD); never on the command line, where every user of the machine can "
                   "read it")
        ->type_name("FILE");
    // A flag that takes its prefix only as --mqtt-discovery=PREFIX: a value
    // after a space would swallow the input that follows it.
    app.add_flag("--mqtt-discovery{homeassistant}", options.discovery,
                 "Announce this camera to Home Assistant (MQTT discovery): retained configs under PREFIX "
                 "(default homeassistant; --mqtt-discovery=PREFIX for another, only with '=': a word "
                 "after a space is the input) for a motion sensor, the object count, the events and, "
                 "with --snapshots, the latest picture")
        ->type_name("");
}

}  // namespace

void AddEventOutputOptions(CLI::App& app, EventOutputOptions& options, FrameOrigin origin) {
    // Selects help text only. With capture slots a frame may be overwritten before its list is
    // read, so the help adds the missed lines and limits the promise about snapshots.
    const bool slots = origin == FrameOrigin::kCaptureSlots;
    app.add_flag("--events-only", options.eventsOnly,
                 slots ? "Print only start, appear, leave, missed and end lines"
                       : "Print only start, appear, leave and end lines");
    app.add_option("--snapshots", options.snapshots,
                   std::string("Write DIR/EVENTID.jpg, the frame with the new box drawn, for every appearing "
                               "object") +
                       (slots ? " whose frame is still in its slot when the list is read" : "") +
                       "; its path goes into the appear event (\"snapshot\"), and with --mqtt the picture, "
                       "retained, to PREFIX/CAMERA/snapshot")
        ->type_name("DIR");
    app.add_option("--snapshot-format", options.snapshotFormat,
                   "With --snapshots: jpeg, or png for exact pixels (about 135 KB instead of about 17 KB; "
                   "PNG pictures stay on the device, they are not published)")
        ->type_name("FORMAT")
        ->capture_default_str();
    AddMqttOptions(app, options.mqtt);
}

std::string ResolveCameraId(const MqttOptions& options) {
    // Explicit ASCII ranges keep the result independent of the locale, which the isalnum family
    // would not.
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    // A name given by the user is refused when it does not fit, whereas the host name below is
    // quietly adapted, because the user did not choose it for this purpose.
    if (!options.cameraId.empty()) {
        const std::string& id = options.cameraId;
        if (id.size() > 64 || !std::all_of(id.begin(), id.end(), allowed)) {
            throw ToolError("--camera-id: '" + id + "' is not 1..64 letters, digits, '-' or '_'", kExitUsage);
        }
        return id;
    }
    // The host name, up to its first dot (a fully qualified name's first
    // label names the machine); anything else becomes '-'.
    char host[256] = {};
    // The buffer is zeroed and its last byte is withheld from gethostname, so the text is
    // terminated even if a long name is cut. A failed call gives an empty string and ends in the
    // fallback below.
    std::string id = gethostname(host, sizeof(host) - 1) == 0 ? std::string(host) : std::string();
    // Without a dot, find returns npos and the minimum becomes 64, the same limit as for
    // --camera-id. For example "porch_2.lan" is cut to "porch_2".
    id = id.substr(0, std::min<size_t>(id.find('.'), 64));
    // Replacing one character by one keeps the length within the limit: "my cam" becomes "my-cam".
    std::replace_if(id.begin(), id.end(), [&](char c) { return !allowed(c); }, '-');
    // Reached with an empty name when the lookup failed or the host name starts with a dot. A
    // fixed word keeps the topic level from being empty.
    return id.empty() ? "camera" : id;
}

namespace {

// Not empty, no wildcard, no '/' at either end: a prefix under which whole
// topics follow.
bool IsTopicPrefix(const std::string& topic) {
    // The empty test must come first, since front() and back() are undefined on an empty string.
    // Inner slashes are allowed, so "site/upflow" is a valid prefix. '+' and '#' are refused
    // because MQTT does not allow wildcards in a topic that is published to.
    return !topic.empty() && topic.front() != '/' && topic.back() != '/' &&
           topic.find_first_of("+#") == std::string::npos && topic.find('\0') == std::string::npos;
}

}  // namespace

// Checks run from cheap to costly: first the form of the options, then the files, then the
// credentials. The password rule comes last because it needs the final host, the TLS decision and
// the password together.
std::optional<MqttConfig> ResolveMqttOptions(const MqttOptions& options, const std::string& tool, bool pictures) {
    // Without a broker, options that would silently do nothing are refused, so a forgotten --mqtt
    // is noticed. The topic, camera name and timeout are not looked at on this path.
    if (options.broker.empty()) {
        if (!options.credentialsFile.empty()) {
            throw ToolError("--mqtt-credentials: needs --mqtt", kExitUsage);
        }
        if (!options.discovery.empty()) {
            throw ToolError("--mqtt-discovery: needs --mqtt", kExitUsage);
        }
        if (!options.caFile.empty() || !options.certFile.empty() || !options.keyFile.empty()) {
            throw ToolError("--mqtt-cafile, --mqtt-cert, --mqtt-key: need --mqtt", kExitUsage);
        }
        return std::nullopt;
    }
    MqttConfig config;
    std::string host = options.broker;
    bool tls = !options.caFile.empty();
    if (host.rfind("mqtts://", 0) == 0) {
        host = host.substr(8);
        config.port = 8883;
        tls = true;
    } else if (host.rfind("mqtt://", 0) == 0) {
        host = host.substr(7);
    }
    std::string port;
    if (!host.empty() && host.front() == '[') {  // [IPv6]:PORT
        const size_t close = host.find(']');
        if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':')) {
            throw ToolError("--mqtt: '" + options.broker + "' is not HOST[:PORT]", kExitUsage);
        }
        // The port is cut out before `host` is overwritten. In "[::1]:1884" the bracket closes at
        // index 4, so the port starts at index 6 and the host is the 3 characters from index 1,
        // "::1".
        port = close + 1 < host.size() ? host.substr(close + 2) : "";
        host = host.substr(1, close - 1);
    } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
        // This branch needs exactly one colon. An address with several colons and no brackets,
        // such as "::1", is taken whole as the host, because no port could be told apart in it.
        port = host.substr(host.find(':') + 1);
        host = host.substr(0, host.find(':'));
        if (port.empty()) {
            throw ToolError("--mqtt: '" + options.broker + "' has no port after ':'", kExitUsage);
        }
    }
    if (host.empty()) {
        throw ToolError("--mqtt: '" + options.broker + "' names no host", kExitUsage);
    }
    config.host = host;
    if (!port.empty()) {
        const int64_t value = ParseSmallDecimal(port);
        if (value < 1 || value > 65535) {
            throw ToolError("--mqtt: port '" + port + "' is not a number in 1..65535", kExitUsage);
        }
        config.port = static_cast<int>(value);
    }
    const std::string& topic = options.topic;
    if (!IsTopicPrefix(topic)) {
        throw ToolError("--mqtt-topic: '" + topic +
                            "' is not a topic prefix (not empty, no '+' or '#', no '/' at either end)",
                        kExitUsage);
    }
    config.topic = topic;
    if (!options.discovery.empty() && !IsTopicPrefix(options.discovery)) {
        throw ToolError("--mqtt-discovery: '" + options.discovery +
                            "' is not a topic prefix (not empty, no '+' or '#', no '/' at either end)",
                        kExitUsage);
    }
    config.discoveryPrefix = options.discovery;
    config.snapshots = pictures;
    config.version = UPFLOW_VERSION;
    config.cameraId = ResolveCameraId(options);
    if (options.timeout < 0.0 || options.timeout > 86400.0) {
        throw ToolError("--mqtt-timeout: must lie between 0 and 86400 seconds", kExitUsage);
    }
    config.timeout = options.timeout;
    if (tls && options.caFile.empty()) {
        throw ToolError("--mqtt: " + options.broker + " asks for TLS: give the broker's CA with --mqtt-cafile FILE",
                        kExitUsage);
    }
    // Comparing the two empty() results is an exclusive or: it is true when just one of the pair
    // is given. The next check can therefore look at the certificate alone and cover the key as
    // well.
    if (options.certFile.empty() != options.keyFile.empty()) {
        throw ToolError("--mqtt-cert and --mqtt-key: give both or neither", kExitUsage);
    }
    if (!options.certFile.empty() && options.caFile.empty()) {
        throw ToolError("--mqtt-cert: needs TLS (--mqtt-cafile)", kExitUsage);
    }
    // Unreadable files are found now, not at the first connect.
    for (const auto& [file, flag] : {std::pair{options.caFile, "--mqtt-cafile"}, {options.certFile, "--mqtt-cert"}}) {
        if (!file.empty() && !std::ifstream(file).good()) {
            // No usage status is passed here, unlike the errors above: the command line is well
            // formed and it is the file that cannot be opened.
            throw ToolError(std::string(flag) + ": cannot read '" + file + "'");
        }
    }
    if (!options.keyFile.empty()) {
        // The returned content is dropped; the call is made for its checks, and the configuration
        // carries only the path.
        ReadOwnerOnlyFile(options.keyFile, "--mqtt-key");  // a private key is a secret
    }
    config.caFile = options.caFile;
    config.certFile = options.certFile;
    config.keyFile = options.keyFile;
    if (!options.credentialsFile.empty()) {
        const UserPassword credentials = ReadUserPasswordFile(options.credentialsFile, "--mqtt-credentials");
        config.username = credentials.username;
        config.password = credentials.password;
    } else {
        if (const char* user = std::getenv("UPFLOW_MQTT_USERNAME")) {
            config.username = user;
        }
        if (const char* password = std::getenv("UPFLOW_MQTT_PASSWORD")) {
            config.password = password;
        }
    }
    if (config.username.empty() && !config.password.empty()) {
        throw ToolError("--mqtt: a password without a user name", kExitUsage);
    }
    // The password may travel without TLS only to a loopback host or with the explicit flag.
    // IsLoopbackHost gets the host after brackets, scheme and port are removed, so this must stay
    // behind the parsing above.
    if (!config.password.empty() && !tls && !options.allowPlaintextPassword && !IsLoopbackHost(config.host)) {
        throw ToolError("--mqtt: the password would cross the network to " + config.host +
                            " in clear; use TLS (--mqtt-cafile FILE or mqtts://) or add "
                            "--mqtt-allow-plaintext-password",
                        kExitUsage);
    }
    // Set even when there is no password or when the flag allowed one, because the events
    // themselves then cross the network in clear.
    config.clearToNetwork = !tls && !IsLoopbackHost(config.host);
    // One client id per program and camera: a restarted upflow-watch@ takes
    // over its own session at the broker instead of adding a second one, and
    // the cameras of a fleet never push each other off.
    config.clientId = tool + "-" + config.cameraId;
    return config;
}

// Accepts two notations and funnels them into one value, so that the two messages at the end serve
// both. Failures use the same codes as ParseSmallDecimal.
uint8_t ParseByteOption(std::string_view text, std::string_view option) {
    int64_t value = kNotANumber;
    // Needs at least one character after the prefix. A bare "0x" goes to the decimal parser, which
    // stops at the 'x' and calls it not a number.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        value = 0;
        for (char c : text.substr(2)) {
            const int digit = (c >= '0' && c <= '9')   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0) {
                value = kNotANumber;
                break;
            }
            // Holding at 256 prevents overflow for long inputs and still fails the range check.
            // "0x1ff" runs 1, 31, then 511 cut to 256. Reading continues, so a bad digit further
            // on is still reported as not a number.
            value = std::min<int64_t>(value * 16 + digit, 256);  // 256: too large, whatever follows
        }
    } else if (text.size() > 1 && text[0] == '-' && ParseSmallDecimal(text.substr(1)) != kNotANumber) {
        value = kTooLarge;  // a negative number: say the range
    } else {
        value = ParseSmallDecimal(text);
    }
    if (value == kNotANumber) {
        throw ToolError(std::string(option) + ": '" + std::string(text) + "' is not a number", kExitUsage);
    }
    if (value == kTooLarge || value > 255) {
        throw ToolError(std::string(option) + ": " + std::string(text) + " is outside 0..255", kExitUsage);
    }
    // The cast loses nothing: both failure codes have thrown by now and the value is within
    // 0..255.
    return static_cast<uint8_t>(value);
}

// Takes the text apart from left to right, checking each part as it is read, so the message names
// the first part that is wrong.
ExclusionZone ParseZone(std::string_view text) {
    const std::string where = "--zone '" + std::string(text) + "': ";
    int64_t values[4];
    size_t count = 0;
    std::string_view rest = text;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        // Tested before the part is parsed, which keeps the write below inside values[4]. It also
        // means that "1,2,3,4," complains about too many numbers, not about an empty one.
        if (count == 4) {
            throw ToolError(where + "expected four numbers x1,y1,x2,y2, got more", kExitUsage);
        }
        // Spaces around a number are accepted here, so a quoted "10, 20, 30, 40" works.
        const int64_t v = ParseSmallDecimal(part);
        if (v == kNotANumber) {
            throw ToolError(where + "'" + std::string(part) +
                                "' is not a whole number (expected x1,y1,x2,y2)",
                            kExitUsage);
        }
        if (v == kTooLarge || v > 65535) {
            throw ToolError(where + std::string(part) + " is outside 0..65535", kExitUsage);
        }
        values[count++] = v;
        // The end is recognised by the missing comma, not by an empty rest. A trailing comma as in
        // "1,2," therefore leads to one more round, where the empty part is rejected.
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    if (count != 4) {
        throw ToolError(where + "expected four numbers x1,y1,x2,y2, got " + std::to_string(count),
                        kExitUsage);
    }
    // Equal corners pass, so a zone may have x1 == x2 or y1 == y2.
    if (values[2] < values[0] || values[3] < values[1]) {
        throw ToolError(where + "x2,y2 must not lie left of or above x1,y1", kExitUsage);
    }
    ExclusionZone zone{};
    zone.enable = 1;
    // The narrowing is lossless, because the loop has limited the values to 0..65535, the full
    // range of uint16_t.
    zone.x1 = static_cast<uint16_t>(values[0]);
    zone.y1 = static_cast<uint16_t>(values[1]);
    zone.x2 = static_cast<uint16_t>(values[2]);
    zone.y2 = static_cast<uint16_t>(values[3]);
    return zone;
}

// Works in place and stops at the first error, so after a throw the checked fields may be partly
// filled and must not be used. It leaves cameraId and mqttConfig alone; those are for the tool to
// set.
void ValidateRunOptions(RunOptions& options) {
    options.source.input = options.input;
    options.source.scene = options.scene;
    options.source.maxFrames = options.frames;
    if (!ParseInputFormat(options.format, options.source.format)) {
        throw ToolError("--format: '" + options.format + "' is not one of auto, raw, y4m, pgm, video",
                        kExitUsage);
    }
    // Comes before the input checks, since a second zone after one --zone is parsed as the input.
    // With "--zone 0,0,99,99 300,0,479,271" the user gets the corrected spelling instead of an
    // error about a file that does not exist.
    if (!options.parameterTexts.zones.empty() && !options.input.empty() && LooksLikeZone(options.input)) {
        throw ToolError("'" + options.input + "' looks like a zone, not an input: give --zone before every zone (--zone " +
                            options.parameterTexts.zones.back() + " --zone " + options.input + ")",
                        kExitUsage);
    }
    if (!options.scene.empty() && !options.input.empty()) {
        throw ToolError("give either an input or --scene, not both", kExitUsage);
    }
    if (options.scene.empty() && options.input.empty()) {
        throw ToolError("no input: give a file, a folder, '-' or --scene NAME (see --help)", kExitUsage);
    }
    Parameters& parameters = options.parameters;
    parameters.holdSeconds = ParseByteOption(options.parameterTexts.hold, "--hold");
    parameters.sensitivity = ParseByteOption(options.parameterTexts.sensitivity, "--sensitivity");
    parameters.clearMask = ParseByteOption(options.parameterTexts.clearMask, "--clear-mask");
    // Must precede the loop below, which writes to the zone array without a bounds check of its
    // own.
    if (options.parameterTexts.zones.size() > static_cast<size_t>(kMaxZones)) {
        throw ToolError("--zone: at most 8 zones, got " + std::to_string(options.parameterTexts.zones.size()),
                        kExitUsage);
    }
    // Clearing the zones and the count first means a repeated call on the same options replaces
    // the zones instead of appending to them.
    parameters.zones = {};
    parameters.zoneCount = 0;
    for (const std::string& text : options.parameterTexts.zones) {
        parameters.zones[static_cast<size_t>(parameters.zoneCount++)] = ParseZone(text);
    }
    // -1 is the field's default when --frames is not given, so it has to pass this test.
    if (options.frames < -1) {
        throw ToolError("--frames: must not be negative", kExitUsage);
    }
    // Written as a negated range so that NaN, for which every comparison is false, is refused as
    // well. The stall timeout below uses the same form.
    if (options.fpsGiven && !(options.fps > 0.0 && options.fps <= 1000.0)) {
        throw ToolError("--fps: must be above 0 and at most 1000", kExitUsage);
    }
    if (!(options.stallSeconds >= 0.5 && options.stallSeconds <= 3600.0)) {
        throw ToolError("--stall-timeout: must lie between 0.5 and 3600 seconds", kExitUsage);
    }
    options.source.stream.stallSeconds = options.stallSeconds;
    options.source.stream.rtspOverUdp = options.rtspOverUdp;
    options.source.stream.credentialsFile = options.streamCredentials;
    // Credentials are looked up only for a network input, so variables left in the environment do
    // not disturb a run on a file or a scene. Stream options given explicitly for such a run are
    // an error instead; if both are present, the message names --rtsp-udp.
    if (IsNetworkUrl(options.input)) {
        ResolveStreamCredentials(options, options.source.stream);
    } else if (!options.streamCredentials.empty() || options.rtspOverUdp) {
        throw ToolError(std::string(options.rtspOverUdp ? "--rtsp-udp" : "--stream-credentials") +
                            ": needs a network stream as the input (rtsp://, http://, ...)",
                        kExitUsage);
    }
}

}  // namespace upflow::tools
