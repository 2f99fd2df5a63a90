#include "output/snapshots.h"

#include <fmt/format.h>

#include <filesystem>

#include "output/annotation.h"
#include "output/partial_file.h"
#include "run/tool_error.h"

// The PNG encoder: stb_image_write (Debian's libstb-dev), compiled into this
// file alone. It is a single header with no state between calls; the frame
// goes to memory and from there to the file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace upflow::tools {
namespace {

void Append(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const auto* first = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), first, first + size);
}

}  // namespace

bool SnapshotsBuiltIn() { return true; }

SnapshotWriter::SnapshotWriter(std::string folder) : folder_(std::move(folder)), rgb_(kRgbFrameBytes) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error || !fs::is_directory(folder_)) {
        throw ToolError("--snapshots: cannot create folder '" + folder_ + "'" +
                        (error ? ": " + error.message() : std::string()));
    }
}

std::string SnapshotWriter::Write(const uint8_t* grey, int64_t frame, const TrackedObject& object,
                                  std::span<const ExclusionZone> zones) {
    DrawAnnotatedFrame(grey, frame, {object}, zones, rgb_.data());
    std::vector<uint8_t> png;
    png.reserve(kRgbFrameBytes / 2);
    if (stbi_write_png_to_func(Append, &png, kFrameWidth, kFrameHeight, 3, rgb_.data(), kFrameWidth * 3) == 0) {
        throw ToolError(fmt::format("--snapshots: cannot encode the picture of object {}", object.id));
    }
    const std::string path =
        (std::filesystem::path(folder_) / (object.eventId + ".png")).string();
    PartialFile file(path, "--snapshots");
    file.Write(png.data(), png.size());
    file.Commit();
    return path;
}

}  // namespace upflow::tools
