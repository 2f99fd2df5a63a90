// Output files that appear under their final names only when complete. A full
// disk, a failed encoder or a killed run leaves at most a hidden temporary
// file beside the final one (removed on the error paths that can), never a
// truncated file that looks finished. Every failure names the file and gives
// the system's reason.
//
// The temporary names are made unguessable and created exclusively, and no
// link is followed: in a folder that another user may write, a symlink planted
// under a temporary name would otherwise make this tool (perhaps run as root)
// overwrite whatever the link points at.
#pragma once

#include <cstddef>
#include <string>

namespace upflow::tools {

// Makes a new, empty, private folder beside `finalPath` ("dir/.clip.mp4.partial-
// XXXXXX/") for a child process that writes the output by name (ffmpeg): no
// other user can plant anything inside it. Throws ToolError("<what>: cannot
// create ...: <reason>").
std::string MakePrivateFolderFor(const std::string& finalPath, const std::string& what);

// Renames `partialPath` to `finalPath`; throws ToolError("<what>: cannot ...:
// <reason>") on failure.
void CommitPartial(const std::string& partialPath, const std::string& finalPath, const std::string& what);

class PartialFile {
public:
    // Creates the temporary file ("dir/.NAME.partial-XXXXXX.EXT", created with
    // O_EXCL, never through a link); `what` starts every message ("--dump").
    PartialFile(std::string finalPath, std::string what);
    // Removes the temporary file unless it was committed.
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void Write(const void* data, size_t size);
    // Closes the file (a late write error shows here) and renames it into place.
    void Commit();
    // The same under another final name (no write error is looked for: the
    // content is known to be cut short).
    void CommitTo(const std::string& finalPath);

    const std::string& partialPath() const { return partialPath_; }

private:
    std::string finalPath_;
    std::string partialPath_;
    std::string what_;
    int fd_ = -1;
};

}  // namespace upflow::tools
