#include "output/annotation.h"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "input/child_process.h"
#include "output/partial_file.h"
#include "run/tool_error.h"

namespace upflow::tools {
namespace {

constexpr int32_t kGlyphScale = 2;  // 3 x 5 glyphs drawn as 6 x 10 pixels
constexpr int32_t kGlyphAdvance = 4 * kGlyphScale;
constexpr int32_t kLineHeight = 5 * kGlyphScale;

struct Colour {
    uint8_t r, g, b;
};
constexpr Colour kBoxColour{40, 255, 40};
constexpr Colour kZoneColour{255, 50, 50};
constexpr Colour kTextColour{255, 255, 255};
constexpr Colour kLabelBackground{0, 0, 0};

// A tiny 3 x 5 font: each glyph is five rows of three bits, high bit left.
struct Glyph {
    char c;
    uint8_t rows[5];
};
constexpr Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'f', {3, 4, 6, 4, 4}},
    {'s', {3, 4, 2, 1, 6}}, {':', {0, 2, 0, 2, 0}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
};

void Put(uint8_t* rgb, int32_t x, int32_t y, Colour c) {
    if (x < 0 || y < 0 || x >= kFrameWidth || y >= kFrameHeight) {
        return;
    }
    uint8_t* p = rgb + (static_cast<size_t>(y) * kFrameWidth + static_cast<size_t>(x)) * 3;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void FillRect(uint8_t* rgb, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour c) {
    for (int32_t y = std::max(y0, 0); y < std::min(y1, kFrameHeight); ++y) {
        for (int32_t x = std::max(x0, 0); x < std::min(x1, kFrameWidth); ++x) {
            Put(rgb, x, y, c);
        }
    }
}

// The outline of [x0, x1) x [y0, y1), `thickness` pixels inwards.
void Outline(uint8_t* rgb, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t thickness, Colour c) {
    // Boxes come from another process: keep everything inside int32 first.
    auto clampCoord = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -16, kFrameWidth + 16)); };
    const int32_t ax = clampCoord(x0), ay = clampCoord(y0), bx = clampCoord(x1), by = clampCoord(y1);
    if (bx <= ax || by <= ay) {
        return;
    }
    FillRect(rgb, ax, ay, bx, std::min(ay + thickness, by), c);
    FillRect(rgb, ax, std::max(by - thickness, ay), bx, by, c);
    FillRect(rgb, ax, ay, std::min(ax + thickness, bx), by, c);
    FillRect(rgb, std::max(bx - thickness, ax), ay, bx, by, c);
}

int32_t TextWidth(const std::string& text) { return static_cast<int32_t>(text.size()) * kGlyphAdvance; }

// Text on a dark plate, with its top-left corner at (x, y).
void DrawText(uint8_t* rgb, int32_t x, int32_t y, const std::string& text) {
    FillRect(rgb, x - 2, y - 2, x + TextWidth(text), y + kLineHeight + 2, kLabelBackground);
    for (size_t i = 0; i < text.size(); ++i) {
        const Glyph* glyph = nullptr;
        for (const Glyph& g : kFont) {
            if (g.c == text[i]) {
                glyph = &g;
            }
        }
        if (glyph == nullptr) {
            continue;  // a blank
        }
        const int32_t gx = x + static_cast<int32_t>(i) * kGlyphAdvance;
        for (int32_t row = 0; row < 5; ++row) {
            for (int32_t col = 0; col < 3; ++col) {
                if ((glyph->rows[row] >> (2 - col)) & 1) {
                    FillRect(rgb, gx + col * kGlyphScale, y + row * kGlyphScale,
                             gx + (col + 1) * kGlyphScale, y + (row + 1) * kGlyphScale, kTextColour);
                }
            }
        }
    }
}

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
    // A zone holds boxes in columns x1 .. x2-1 and rows y1 .. y2+1.
    for (const ExclusionZone& z : zones) {
        if (z.enable == 0) {
            continue;
        }
        const int32_t x0 = z.x1, y0 = z.y1;
        const int32_t x1 = std::min<int32_t>(z.x2, kFrameWidth);
        const int32_t y1 = std::min<int32_t>(z.y2 + 2, kFrameHeight);
        for (int32_t y = y0; y < y1; ++y) {
            for (int32_t x = x0; x < x1; ++x) {
                if ((x + y) % 8 == 0) {
                    Put(rgb, x, y, kZoneColour);
                }
            }
        }
        Outline(rgb, x0, y0, x1, y1, 1, kZoneColour);
    }
    for (const TrackedObject& o : objects) {
        const ObjectRect& r = o.rect;
        const int64_t x0 = r.x, y0 = r.y;
        const int64_t x1 = x0 + static_cast<int64_t>(r.width), y1 = y0 + static_cast<int64_t>(r.height);
        Outline(rgb, x0, y0, x1, y1, 2, kBoxColour);
        const std::string label = fmt::format("{}: {}f", o.id, frame - o.firstFrame);
        const int32_t lx = static_cast<int32_t>(std::clamp<int64_t>(x0, 2, kFrameWidth - TextWidth(label)));
        // Above the box when there is room, else just inside its top edge.
        const int64_t above = y0 - kLineHeight - 3;
        const int32_t ly = static_cast<int32_t>(std::clamp<int64_t>(above >= 2 ? above : y0 + 4, 2, kFrameHeight - kLineHeight - 2));
        DrawText(rgb, lx, ly, label);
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
        partial_ = MakePrivateFolderFor((fs::path(path) / "frames").string(), "--annotate");
        // Numbered from 0 like the frames and their drawn labels (ffmpeg's
        // image2 would start at 1).
        argv.insert(argv.end(), {"-f", "image2", "-start_number", "0",
                                 (fs::path(partial_) / "frame_%05d.png").string()});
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
        partialFolder_ = MakePrivateFolderFor(path, "--annotate");
        partial_ = (fs::path(partialFolder_) / fs::path(path).filename()).string();
        argv.push_back("file:" + partial_);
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

void Annotator::RemovePartial() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_ ? partial_ : partialFolder_, ignored);
}

void Annotator::Commit() {
    namespace fs = std::filesystem;
    if (!folder_) {
        CommitPartial(partial_, path_, "--annotate");
        RemovePartial();
        return;
    }
    std::error_code error;
    std::vector<fs::path> frames;
    for (const fs::directory_entry& entry : fs::directory_iterator(partial_, error)) {
        frames.push_back(entry.path());
    }
    std::sort(frames.begin(), frames.end());
    for (const fs::path& frame : frames) {
        CommitPartial(frame.string(), (fs::path(path_) / frame.filename()).string(), "--annotate");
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
