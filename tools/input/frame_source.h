// Where the frames of a run come from: raw grey frames (file or standard
// input), a Y4M stream, a folder of PGM images, any video through ffmpeg, or a
// built-in generated scene, or a network stream. Every source yields 480 x 272
// grey frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace upflow::tools {

enum class InputFormat { kAuto, kRaw, kY4m, kPgm, kVideo };

// How a network stream is reached. The user name and password never come
// from the command line (every user of the machine can read it): they come
// from `credentialsFile` (lines username=NAME and password=SECRET, readable by
// its owner only), else from UPFLOW_STREAM_USERNAME and UPFLOW_STREAM_PASSWORD.
struct StreamOptions {
    std::string credentialsFile;
    std::string username;         // resolved from the file or the environment
    std::string password;
    bool rtspOverUdp = false;     // RTSP takes TCP unless asked
    double stallSeconds = 10.0;   // no frame for this long: the stream is lost
    std::string tool = "upflow";  // names the program in its stderr lines
};

// A drop or a comeback of a live stream.
struct SourceEvent {
    enum class State { kLost, kReconnected };
    State state = State::kLost;
    std::string reason;              // lost: why ("the stream ended", "no frame for 10 s", ffmpeg's message)
    int64_t frame = 0;               // the index the next frame will get
    double retrySeconds = 0.0;       // lost: the wait before the next attempt
    double gapSeconds = 0.0;         // reconnected: from the last frame before the drop to the first after it
    int32_t attempts = 0;            // reconnected: decoder starts it took
    std::optional<int64_t> framesLost;  // reconnected: estimated from the gap and the rate, when the rate is known
};

struct SourceOptions {
    std::string input;          // path, or "-" for standard input; empty with a scene
    InputFormat format = InputFormat::kAuto;
    std::string scene;          // built-in scene name; excludes `input`
    int64_t maxFrames = -1;     // stop after this many frames; -1: all
    StreamOptions stream;       // for a network stream
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills `frame` (130,560 bytes) with the next frame; false at the end.
    // Throws ToolError on bad input.
    virtual bool Next(uint8_t* frame) = 0;
    // The number of frames, when it is known before reading them (a video:
    // the count its container declares).
    virtual std::optional<int64_t> FrameCount() const { return std::nullopt; }
    // The source's own frame rate, when it declares one (Y4M, most videos).
    virtual std::optional<double> FrameRate() const { return std::nullopt; }
    // A short description for messages and the JSON start record.
    virtual std::string Describe() const = 0;
    // A live source (a network stream): its length is unknown, its frames
    // come at the camera's pace and its clock is the wall clock.
    virtual bool Live() const { return false; }
    // Where a live source reports its drops and comebacks as they happen.
    virtual void SetEventHandler(std::function<void(const SourceEvent&)> /*handler*/) {}
};

// Opens the source the options name. With kAuto: "-" is raw (or Y4M when it
// starts with the Y4M magic), a folder is a PGM folder, a file that starts
// with the Y4M magic is Y4M, one with the PGM magic is a single PGM frame,
// *.raw / *.gray / *.grey / *.y8 are raw, a URL (rtsp://, http://, ...) is a
// network stream, and anything else goes to ffmpeg.
std::unique_ptr<FrameSource> OpenFrameSource(const SourceOptions& options);

// "raw", "y4m", "pgm", "video" (and "auto"); false for anything else.
bool ParseInputFormat(const std::string& text, InputFormat& out);

}  // namespace upflow::tools
