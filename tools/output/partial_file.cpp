#include "output/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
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
    return 0666 & ~mask;
}

}  // namespace

std::string MakePrivateFolderFor(const std::string& finalPath, const std::string& what) {
    const std::filesystem::path path(finalPath);
    std::string name(1, '.');
    name.append(path.filename().string()).append(".partial-XXXXXX");
    std::string folder = (path.parent_path() / name).string();
    if (::mkdtemp(folder.data()) == nullptr) {
        throw ToolError(what + ": cannot create a folder beside '" + finalPath + "': " + ErrnoText(errno));
    }
    return folder;
}

void CommitPartial(const std::string& partialPath, const std::string& finalPath, const std::string& what) {
    if (std::rename(partialPath.c_str(), finalPath.c_str()) != 0) {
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
