#include "output/partial_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "run/tool_error.h"

namespace upflow::tools {

std::string PartialPathFor(const std::string& finalPath) {
    const std::filesystem::path path(finalPath);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "." + string.
    std::string name(1, '.');
    name.append(path.stem().string()).append(".partial-").append(std::to_string(::getpid()));
    name.append(path.extension().string());
    return (path.parent_path() / name).string();
}

void CommitPartial(const std::string& partialPath, const std::string& finalPath, const std::string& what) {
    if (std::rename(partialPath.c_str(), finalPath.c_str()) != 0) {
        const int error = errno;
        std::remove(partialPath.c_str());
        throw ToolError(what + ": cannot put '" + finalPath + "' in place: " + ErrnoText(error));
    }
}

PartialFile::PartialFile(std::string finalPath, std::string what)
    : finalPath_(std::move(finalPath)), partialPath_(PartialPathFor(finalPath_)), what_(std::move(what)) {
    fd_ = ::open(partialPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw ToolError(what_ + ": cannot create '" + partialPath_ + "': " + ErrnoText(errno));
    }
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

}  // namespace upflow::tools
