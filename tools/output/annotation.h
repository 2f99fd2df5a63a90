// Annotated output: the frames in colour with the published boxes (with id and
// age), the enabled exclusion zones and the frame number drawn on them,
// encoded by ffmpeg into a video, a GIF or a folder of PNG files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "common/image.h"
#include "output/result_log.h"

namespace upflow::tools {

class ChildProcess;
class PrivateFolder;

inline constexpr size_t kRgbFrameBytes = size_t{kFramePixels} * 3u;

// Draws onto an RGB copy of the grey frame: every enabled zone as a hatched red
// area, every object as a green box with the label "id: age" (age in frames
// since it appeared, "3: 12f") and the frame number in the top-left corner.
void DrawAnnotatedFrame(const uint8_t* grey, int64_t frame, const std::vector<TrackedObject>& objects,
                        std::span<const ExclusionZone> zones, uint8_t* rgb);

class Annotator {
public:
    // `path`: ending in '/' or naming a folder: PNG files frame_00000.png ...;
    // ending in .gif: an animated GIF; anything else: a video whose format
    // ffmpeg takes from the extension (.mp4, .mkv, .webm, ...).
    Annotator(const std::string& path, double fps);
    ~Annotator();
    void AddFrame(const uint8_t* grey, int64_t frame, const std::vector<TrackedObject>& objects,
                  std::span<const ExclusionZone> zones);
    // Ends the encoding and puts the output in place; throws ToolError when
    // ffmpeg failed. Until then the output stands under a hidden temporary
    // name (a folder's frames in a hidden folder inside it), which an error
    // removes, so no truncated output is left under the name asked for.
    void Finish();

private:
    void Commit();
    void RemovePartial();

    std::string path_;
    // The folder ffmpeg writes into: beside a video, inside a folder of frames.
    std::unique_ptr<PrivateFolder> partial_;
    bool folder_ = false;
    std::unique_ptr<ChildProcess> ffmpeg_;
    std::vector<uint8_t> rgb_;
    bool posterize_ = false;  // a GIF: 16 grey levels
    std::vector<uint8_t> posterized_;
};

}  // namespace upflow::tools
