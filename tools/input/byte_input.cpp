/*
 * Fills a caller's buffer from a descriptor or from memory, coming back short only where the input
 * ends, so callers can take a short count as the end. One hook, shared by the whole process, is
 * asked before an open and around the waits in a descriptor read. A true answer leaves through an
 * exception, and the destructor then closes an owned descriptor.
 */
#include "input/byte_input.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/tool_error.h"

namespace upflow::tools {

namespace {

bool (*interruptCheck)() = nullptr;

}  // namespace

void SetReadInterruptCheck(bool (*check)()) { interruptCheck = check; }

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return path != "-" && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void ThrowIfReadInterrupted() {
    if (interruptCheck != nullptr && interruptCheck()) {
        throw ToolError("interrupted", kExitInterrupted);
    }
}

FdInput::FdInput(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned) {}

FdInput::FdInput(FdInput&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), owned_(other.owned_) {
    // The moved-from object still has its owned_ flag, but -1 fails the destructor's test, so the
    // descriptor is closed once.
    other.fd_ = -1;
}

FdInput::~FdInput() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
}

FdInput FdInput::OpenFile(const std::string& path) {
    int fd;
    // Opening a FIFO waits for its writer; a signal ends that wait.
    ThrowIfReadInterrupted();
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        ThrowIfReadInterrupted();
    }
    if (fd < 0) {
        throw ToolError("cannot open '" + path + "': " + ErrnoText(errno));
    }
    return FdInput(fd, path);
}

size_t FdInput::Read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        if (interruptCheck != nullptr) {
            // A signal that lands just before a blocking read would not
            // interrupt it; waiting in slices of 200 ms closes that gap.
            ThrowIfReadInterrupted();
            // A hang-up or an error also makes poll return a positive count, so control goes on to
            // read, which reports the end or the reason.
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 200);
            if (polled == 0 || (polled < 0 && errno == EINTR)) {
                continue;
            }
        }
        const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                ThrowIfReadInterrupted();
                continue;
            }
            throw ToolError("cannot read '" + name_ + "': " + ErrnoText(errno));
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t MemoryInput::Read(std::span<uint8_t> out) {
    // position_ never passes the size, so the subtraction cannot wrap; at the end n is 0.
    const size_t n = std::min(out.size(), bytes_.size() - position_);
    if (n > 0) {
        std::memcpy(out.data(), bytes_.data() + position_, n);
    }
    position_ += n;
    return n;
}

}  // namespace upflow::tools
