// Where the frames of a run come from: raw grey frames (file or standard
// input), a Y4M stream, a folder of PGM images, any video through ffmpeg, or a
// built-in generated scene. Every source yields 480 x 272 grey frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace upflow::tools {

enum class InputFormat { kAuto, kRaw, kY4m, kPgm, kVideo };

struct SourceOptions {
    std::string input;          // path, or "-" for standard input; empty with a scene
    InputFormat format = InputFormat::kAuto;
    std::string scene;          // built-in scene name; excludes `input`
    int64_t maxFrames = -1;     // stop after this many frames; -1: all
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
};

// Opens the source the options name. With kAuto: "-" is raw (or Y4M when it
// starts with the Y4M magic), a folder is a PGM folder, a file that starts
// with the Y4M magic is Y4M, one with the PGM magic is a single PGM frame,
// *.raw / *.gray / *.grey / *.y8 are raw, and anything else goes to ffmpeg.
std::unique_ptr<FrameSource> OpenFrameSource(const SourceOptions& options);

// "raw", "y4m", "pgm", "video" (and "auto"); false for anything else.
bool ParseInputFormat(const std::string& text, InputFormat& out);

}  // namespace upflow::tools
