// A picture for every object that appears: the frame with its new box drawn
// (and the enabled zones), so that an event can point at what was seen. JPEG
// by default, small enough to send over MQTT and opened by anything; PNG
// when the pixels must stay exact.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/result_log.h"

namespace upflow::tools {

enum class SnapshotFormat { kJpeg, kPng };

// "jpeg" (or "jpg") and "png"; throws ToolError (kExitUsage) naming
// --snapshot-format otherwise.
SnapshotFormat ParseSnapshotFormat(const std::string& text);

// Whether this build can write snapshots in `format` (its encoder was found).
bool SnapshotsBuiltIn(SnapshotFormat format);

class SnapshotWriter {
public:
    // Creates `folder` if needed; throws ToolError when it cannot, or when
    // this build has no encoder for `format` (kExitUsage).
    SnapshotWriter(std::string folder, SnapshotFormat format);
    // Writes FOLDER/EVENTID.jpg (.png) whole, under a temporary name first,
    // and returns its path. A JPEG names its event in a comment segment, so a
    // picture that travels without its file name still says whose it is.
    // Throws ToolError.
    std::string Write(const uint8_t* grey, int64_t frame, const TrackedObject& object,
                      std::span<const ExclusionZone> zones);
    // The file's bytes of the last picture written.
    const std::vector<uint8_t>& picture() const { return picture_; }
    SnapshotFormat format() const { return format_; }

private:
    std::string folder_;
    SnapshotFormat format_;
    std::vector<uint8_t> rgb_;
    std::vector<uint8_t> picture_;
};

// `jpeg` with a comment segment holding `text` right after its start marker,
// where decoders skip it. Throws ToolError when `jpeg` does not start with
// one or `text` is too long for a segment.
std::vector<uint8_t> WithJpegComment(std::span<const uint8_t> jpeg, const std::string& text);

}  // namespace upflow::tools
