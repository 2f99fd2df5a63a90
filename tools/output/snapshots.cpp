/*
 * Draws one object's box on a frame, encodes the picture as JPEG or PNG and stores it in the
 * snapshot folder under the object's event id. The constructor settles whether the encoder and the
 * folder are there, so these problems surface before the first picture. Each write then goes from
 * the drawn RGB buffer to the encoded bytes and through a temporary file to the final name. Both
 * buffers are members reused by the next write, so one writer must not be used from two threads at
 * once.
 */
#include "output/snapshots.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "output/annotation.h"
#include "output/jpeg_encoding.h"
#include "output/partial_file.h"
#include "output/png_encoding.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

// High enough that the box's label and thin edges stay sharp; a snapshot is
// about 40 KB then, against about 135 KB as PNG.
constexpr int kJpegQuality = 90;

}  // namespace

// The match is exact and case-sensitive: "JPG" is refused.
SnapshotFormat ParseSnapshotFormat(const std::string& text) {
    if (text == "jpeg" || text == "jpg") {
        return SnapshotFormat::kJpeg;
    }
    if (text == "png") {
        return SnapshotFormat::kPng;
    }
    throw ToolError("--snapshot-format: '" + text + "' is not jpeg or png", kExitUsage);
}

bool SnapshotsBuiltIn(SnapshotFormat format) {
    return format == SnapshotFormat::kJpeg ? JpegEncodingBuiltIn() : PngEncodingBuiltIn();
}

SnapshotWriter::SnapshotWriter(std::string folder, SnapshotFormat format)
    : folder_(std::move(folder)), format_(format), rgb_(kRgbFrameBytes) {
    // Checked before the folder is made, so a build without the encoder leaves no empty folder
    // behind.
    if (!SnapshotsBuiltIn(format)) {
        throw ToolError(format == SnapshotFormat::kJpeg
                            ? "--snapshots: this build cannot encode JPEG (libturbojpeg was not found for its "
                              "target); --snapshot-format png writes PNG"
                            : "--snapshots: this build cannot write PNG files (stb_image_write.h was not found "
                              "when it was built)",
                        kExitUsage);
    }
    namespace fs = std::filesystem;
    // The return value of create_directories is not used, since it is false for a folder that
    // already exists; the error code and the directory test decide.
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error || !fs::is_directory(folder_)) {
        throw ToolError("--snapshots: cannot create folder '" + folder_ + "'" +
                        (error ? ": " + error.message() : std::string()));
    }
}

std::string SnapshotWriter::Write(const uint8_t* grey, int64_t frame, const TrackedObject& object,
                                  std::span<const ExclusionZone> zones) {
    // Only this object is passed, so others in the same frame get no box in its picture.
    DrawAnnotatedFrame(grey, frame, {object}, zones, rgb_.data());
    const char* extension = ".png";
    try {
        if (format_ == SnapshotFormat::kJpeg) {
            const std::vector<unsigned char> jpeg =
                EncodeJpeg(rgb_.data(), kFrameWidth, kFrameHeight, 3, kJpegQuality);
            picture_ = WithJpegComment(jpeg, object.eventId);
            extension = ".jpg";
        } else {
            picture_ = EncodePng(rgb_.data(), kFrameWidth, kFrameHeight);
        }
    } catch (const ToolError& e) {
        // The encoder's message does not know the object, so its id is added here. `picture_`
        // still holds the previous picture then, as it is assigned only after encoding succeeds.
        throw ToolError(fmt::format("--snapshots: cannot encode the picture of object {}: {}", object.id, e.what()));
    }
    const std::string path = (std::filesystem::path(folder_) / (object.eventId + extension)).string();
    // If Write or Commit throws, the destructor removes the temporary file.
    PartialFile file(path, "--snapshots");
    file.Write(picture_.data(), picture_.size());
    file.Commit();
    return path;
}

std::vector<uint8_t> WithJpegComment(std::span<const uint8_t> jpeg, const std::string& text) {
    // A segment's length counts its two length bytes and fits in 16 bits.
    constexpr size_t kMaxText = 0xFFFF - 2;
    // The size test comes first so that the two marker bytes can be read.
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        throw ToolError("not a JPEG: no start-of-image marker");
    }
    if (text.size() > kMaxText) {
        throw ToolError(fmt::format("a JPEG comment holds at most {} bytes, not {}", kMaxText, text.size()));
    }
    // For a 5-byte text the length is 7, and the output grows by 9: two marker bytes, two length
    // bytes and the text.
    const size_t length = text.size() + 2;
    std::vector<uint8_t> out(jpeg.size() + 2 + length);
    uint8_t* p = out.data();
    p[0] = 0xFF;
    p[1] = 0xD8;  // SOI
    p[2] = 0xFF;
    p[3] = 0xFE;  // COM
    // High byte first, as JPEG requires: 300 bytes of text give 302, written as 01 2E.
    p[4] = static_cast<uint8_t>(length >> 8);
    p[5] = static_cast<uint8_t>(length & 0xFF);
    std::memcpy(p + 6, text.data(), text.size());
    // Skips the input's own start marker, which has already been written at the front.
    std::memcpy(p + 6 + text.size(), jpeg.data() + 2, jpeg.size() - 2);
    return out;
}

}  // namespace upflow::tools
