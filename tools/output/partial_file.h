// Output files that appear under their final names only when complete. A full
// disk, a failed encoder or a killed run leaves at most a hidden temporary
// file beside the final one (removed on the error paths that can), never a
// truncated file that looks finished. Every failure names the file and gives
// the system's reason.
#pragma once

#include <cstddef>
#include <string>

namespace upflow::tools {

// The hidden name beside `finalPath` that its content is written under:
// "dir/clip.mp4" -> "dir/.clip.partial-PID.mp4" (the extension stays, since
// ffmpeg picks the format by it).
std::string PartialPathFor(const std::string& finalPath);

// Renames `partialPath` to `finalPath`; throws ToolError("<what>: cannot ...:
// <reason>") on failure.
void CommitPartial(const std::string& partialPath, const std::string& finalPath, const std::string& what);

class PartialFile {
public:
    // Creates the temporary file; `what` starts every message ("--dump").
    PartialFile(std::string finalPath, std::string what);
    // Removes the temporary file unless it was committed.
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void Write(const void* data, size_t size);
    // Closes the file (a late write error shows here) and renames it into place.
    void Commit();

private:
    std::string finalPath_;
    std::string partialPath_;
    std::string what_;
    int fd_ = -1;
};

}  // namespace upflow::tools
