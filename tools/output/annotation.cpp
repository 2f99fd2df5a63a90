#include "output/annotation.h"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "input/child_process.h"
#include "output/frame_drawing.h"
#include "output/partial_file.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

constexpr Colour kBoxColour{40, 255, 40};

bool EndsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

void DrawAnnotatedFrame(const uint8_t* grey, int64_t frame, const std::vector<TrackedObject>& objects,
                        std::span<const ExclusionZone> zones, uint8_t* rgb) {
    for (size_t i = 0; i < static_cast<size_t>(kFrameWidth * kFrameHeight); ++i) {
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
    }
    for (const ExclusionZone& z : zones) {
        DrawZone(rgb, z);
    }
    for (const TrackedObject& o : objects) {
        const ObjectRect& r = o.rect;
        const int64_t x0 = r.x, y0 = r.y;
        const int64_t x1 = x0 + static_cast<int64_t>(r.width), y1 = y0 + static_cast<int64_t>(r.height);
        Outline(rgb, x0, y0, x1, y1, 2, kBoxColour);
        DrawBoxLabel(rgb, x0, y0, fmt::format("{}: {}f", o.id, frame - o.firstFrame));
    }
    DrawText(rgb, 4, 4, std::to_string(frame));
}

namespace {

// ffmpeg says on standard error why it failed; a full disk, the usual reason
// for a failed write, is told here too.
std::string WriteFailure(const std::string& path, int status) {
    std::string message = "ffmpeg could not write '" + path + "' (" + ChildProcess::StatusText(status) + ")";
    struct statvfs space {};
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (::statvfs(parent.empty() ? "." : parent.c_str(), &space) == 0 && space.f_bavail == 0) {
        message += ": " + ErrnoText(ENOSPC);
    }
    return message;
}

}  // namespace

Annotator::Annotator(const std::string& path, double fps) : path_(path), rgb_(kRgbFrameBytes) {
    namespace fs = std::filesystem;
    const std::string rate = std::to_string(fps > 0.0 ? fps : 25.0);
    // -xerror: without it ffmpeg reports a failed write of the file's end (a
    // full disk) and still exits 0.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-xerror",
                                     "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", "480x272",
                                     "-framerate", rate, "-i", "pipe:0"};
    std::error_code error;
    const bool folder = EndsWith(path, "/") || fs::is_directory(path, error);
    if (folder) {
        fs::create_directories(path, error);
        if (error || !fs::is_directory(path)) {
            throw ToolError("--annotate: cannot create folder '" + path + "'" +
                            (error ? ": " + error.message() : std::string()));
        }
        // Frames go to a private hidden folder inside (no other user can plant
        // a link there for ffmpeg to write through) and move out when all are
        // done.
        folder_ = true;
        partial_ = std::make_unique<PrivateFolder>((fs::path(path) / "frames").string(), "--annotate");
        // Numbered from 0 like the frames and their drawn labels (ffmpeg's
        // image2 would start at 1).
        argv.insert(argv.end(), {"-f", "image2", "-start_number", "0", partial_->ChildPath("frame_%05d.png")});
    } else {
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty() && !fs::is_directory(parent, error)) {
            throw ToolError(fs::exists(parent, error) ? "--annotate: '" + parent.string() + "' is not a folder"
                                                      : "--annotate: folder '" + parent.string() + "' does not exist");
        }
        const std::string lower = Lower(path);
        if (EndsWith(lower, ".gif")) {
            // GIF compresses runs of equal bytes, and sensor noise leaves few:
            // with 256 grey levels a clip costs some 90 KB a frame. The grey is
            // cut to 16 levels (AddFrame), so every frame holds at most 16 greys
            // and the few drawing colours, and one palette of at most 32 takes
            // them all exactly: the boxes keep their colours, and the clip is
            // about an eighth of the size.
            posterize_ = true;
            argv.insert(argv.end(), {"-filter_complex",
                                     "[0:v]split[a][b];[a]palettegen=max_colors=32:reserve_transparent=0[p];"
                                     "[b][p]paletteuse=dither=none"});
        } else if (fs::path(lower).extension().empty()) {
            throw ToolError("--annotate: '" + path +
                            "' has no extension; use out.mp4, out.gif or a folder ending in '/'");
        } else {
            argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
        }
        // ffmpeg writes by name: into a private folder of ours, from which the
        // finished file is renamed into place.
        partial_ = std::make_unique<PrivateFolder>(path, "--annotate");
        argv.push_back("file:" + partial_->ChildPath(fs::path(path).filename().string()));
    }
    try {
        ffmpeg_ = std::make_unique<ChildProcess>(argv, ChildProcess::Pipe::kWriteItsInput);
    } catch (const ToolError&) {
        RemovePartial();
        throw;
    }
}

Annotator::~Annotator() {
    if (ffmpeg_) {
        // A run that failed: the encoder finishes, and its output goes.
        ffmpeg_.reset();
        RemovePartial();
    }
}

void Annotator::RemovePartial() { partial_->Remove(); }

void Annotator::Commit() {
    namespace fs = std::filesystem;
    if (!folder_) {
        partial_->Commit(fs::path(path_).filename().string(), path_);
    } else {
        for (const std::string& frame : partial_->Entries()) {
            partial_->Commit(frame, (fs::path(path_) / frame).string());
        }
    }
    RemovePartial();
}

void Annotator::AddFrame(const uint8_t* grey, int64_t frame, const std::vector<TrackedObject>& objects,
                         std::span<const ExclusionZone> zones) {
    if (posterize_) {
        posterized_.resize(kFrameBytes);
        for (size_t i = 0; i < kFrameBytes; ++i) {
            posterized_[i] = static_cast<uint8_t>((grey[i] * 15 + 127) / 255 * 17);  // 0, 17, ..., 255
        }
        grey = posterized_.data();
    }
    DrawAnnotatedFrame(grey, frame, objects, zones, rgb_.data());
    try {
        ffmpeg_->WriteAll(rgb_);
    } catch (const ToolError&) {
        const int status = ffmpeg_->Finish();
        ffmpeg_.reset();
        const std::string message = WriteFailure(path_, status);  // before the space is freed
        RemovePartial();
        throw ToolError(message);
    }
}

void Annotator::Finish() {
    if (!ffmpeg_) {
        return;
    }
    const int status = ffmpeg_->Finish();
    ffmpeg_.reset();
    if (status != 0) {
        const std::string message = WriteFailure(path_, status);
        RemovePartial();
        throw ToolError(message);
    }
    Commit();
}

}  // namespace upflow::tools
