#include "output/partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include "base/tool_error.h"

namespace upflow::tools {

namespace {

// The file's mode as an ordinary creation would give it (0666 less the umask);
// mkstemps makes it 0600.
mode_t CreationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A umask of 022 gives 0644.
    return 0666 & ~mask;
}

}  // namespace

PrivateFolder::PrivateFolder(const std::string& finalPath, std::string what) : what_(std::move(what)) {
    const std::filesystem::path path(finalPath);
    std::string name(1, '.');
    name.append(path.filename().string()).append(".partial-XXXXXX");
    path_ = (path.parent_path() / name).string();
    if (::mkdtemp(path_.data()) == nullptr) {
        throw ToolError(what_ + ": cannot create a folder beside '" + finalPath + "': " + ErrnoText(errno));
    }
    // Between mkdtemp and this open another user may already have swapped
    // the name: what is opened must be a folder of ours, closed to others
    // and empty, or it is not the one just made.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
        info.st_nlink != 2) {
        const int error = errno;
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        throw ToolError(what_ + ": the folder '" + path_ + "' just made is not there any more" +
                        (error != 0 ? ": " + ErrnoText(error) : std::string()));
    }
}

PrivateFolder::~PrivateFolder() {
    Remove();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string PrivateFolder::ChildPath(const std::string& name) const {
    // /proc/PID rather than /proc/self: the descriptor is this process's
    // (close-on-exec, so no other child holds it), and the child reads it
    // as the same user.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_) + "/" + name;
}

std::vector<std::string> PrivateFolder::Entries() const {
    std::vector<std::string> names;
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (folder == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return names;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

bool PrivateFolder::NameLeadsHere() const {
    struct stat mine {}, named {};
    return ::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

void PrivateFolder::Commit(const std::string& name, const std::string& finalPath) {
    if (!NameLeadsHere()) {
        throw ToolError(what_ + ": the private folder '" + path_ +
                        "' was replaced while ffmpeg wrote (another user may write into its folder); '" +
                        finalPath + "' was not put in place");
    }
    // From the descriptor: the entry renamed is the one in this folder.
    if (::renameat(fd_, name.c_str(), AT_FDCWD, finalPath.c_str()) != 0) {
        throw ToolError(what_ + ": cannot put '" + finalPath + "' in place: " + ErrnoText(errno));
    }
}

void PrivateFolder::Remove() {
    if (fd_ < 0) {
        return;
    }
    // ffmpeg writes files only; nothing else can be inside a folder closed
    // to others.
    for (const std::string& name : Entries()) {
        ::unlinkat(fd_, name.c_str(), 0);
    }
    // rmdir takes only an empty folder, and the name is checked first: a
    // folder put in its place by someone else is left alone.
    if (NameLeadsHere()) {
        ::rmdir(path_.c_str());
    }
}

void CommitPartial(const std::string& partialPath, const std::string& finalPath, const std::string& what) {
    if (std::rename(partialPath.c_str(), finalPath.c_str()) != 0) {
        // Saved first, because remove may overwrite errno and the message would then give the
        // wrong reason.
        const int error = errno;
        std::remove(partialPath.c_str());
        throw ToolError(what + ": cannot put '" + finalPath + "' in place: " + ErrnoText(error));
    }
}

PartialFile::PartialFile(std::string finalPath, std::string what)
    : finalPath_(std::move(finalPath)), what_(std::move(what)) {
    const std::filesystem::path path(finalPath_);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "." + string.
    std::string name(1, '.');
    name.append(path.stem().string()).append(".partial-XXXXXX");
    // The extension stays last, and its length tells mkostemps where the X's end: out/clip.mp4
    // gives out/.clip.partial-XXXXXX.mp4 with a suffix of 4.
    const std::string extension = path.extension().string();
    name.append(extension);
    partialPath_ = (path.parent_path() / name).string();
    // O_CREAT | O_EXCL under a fresh random name: a planted file or link under
    // it makes the creation fail (and another name is tried), never followed.
    fd_ = ::mkostemps(partialPath_.data(), static_cast<int>(extension.size()), O_CLOEXEC);
    if (fd_ < 0) {
        throw ToolError(what_ + ": cannot create a file beside '" + finalPath_ + "': " + ErrnoText(errno));
    }
    ::fchmod(fd_, CreationMode());
}

PartialFile::~PartialFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(partialPath_.c_str());
    }
}

void PartialFile::Write(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    // write may take fewer bytes than asked: if it takes 4 of 10, the next turn offers the
    // remaining 6. A call interrupted by a signal before writing anything is repeated.
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ToolError(what_ + ": cannot write '" + finalPath_ + "': " + ErrnoText(errno));
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

void PartialFile::Commit() {
    const int fd = fd_;
    // Given up before close, so that the destructor does not close the same number again; a failed
    // close must therefore delete the file here.
    fd_ = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(partialPath_.c_str());
        throw ToolError(what_ + ": cannot write '" + finalPath_ + "': " + ErrnoText(error));
    }
    CommitPartial(partialPath_, finalPath_, what_);
}

void PartialFile::CommitTo(const std::string& finalPath) {
    if (fd_ < 0) {
        return;  // Commit failed and removed it
    }
    ::close(fd_);
    fd_ = -1;
    CommitPartial(partialPath_, finalPath, what_);
}

}  // namespace upflow::tools
