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
#include <vector>

namespace upflow::tools {

// A new, empty folder that only this user may enter, made beside
// `finalPath` ("dir/.clip.mp4.partial-XXXXXX/") for a child process that
// writes the output by name (ffmpeg), and held open from its creation on.
//
// The folder beside the output is where a rename into place stays on one file
// system; but the folder that holds both may be writable by others without
// the sticky bit, and there another user may move the private folder away and
// put a link under its name. So the child is given paths through this
// process's descriptor of the folder (ChildPath: /proc/PID/fd/N/NAME), which
// reach the folder made here whatever is put under its name later, and
// nothing is renamed into place unless the name still leads to this folder.
class PrivateFolder {
public:
    // Throws ToolError("<what>: cannot create a folder beside ...: <reason>").
    PrivateFolder(const std::string& finalPath, std::string what);
    // Removes what is inside and the folder itself (Remove).
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return path_; }
    // `name` inside the folder, as a path that reaches this very folder.
    std::string ChildPath(const std::string& name) const;
    // The names of the entries inside, sorted.
    std::vector<std::string> Entries() const;
    // Renames the entry `name` to `finalPath` once the folder's name is seen
    // still to lead to this folder; throws ToolError when it does not (the
    // folder was swapped: nothing is put in place) or the rename fails.
    void Commit(const std::string& name, const std::string& finalPath);
    // Empties the folder (through the descriptor) and removes it under its
    // name if that still leads to it. Errors are ignored: it runs on the
    // failure paths.
    void Remove();

private:
    bool NameLeadsHere() const;

    std::string path_;
    std::string what_;
    int fd_ = -1;
};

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
