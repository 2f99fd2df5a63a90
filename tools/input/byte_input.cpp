#include "input/byte_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "run/tool_error.h"

namespace upflow::tools {

FdInput::FdInput(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned) {}

FdInput::FdInput(FdInput&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), owned_(other.owned_) {
    other.fd_ = -1;
}

FdInput::~FdInput() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
}

FdInput FdInput::OpenFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ToolError("cannot open '" + path + "': " + ErrnoText(errno));
    }
    return FdInput(fd, path);
}

size_t FdInput::Read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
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
    const size_t n = std::min(out.size(), bytes_.size() - position_);
    if (n > 0) {
        std::memcpy(out.data(), bytes_.data() + position_, n);
    }
    position_ += n;
    return n;
}

}  // namespace upflow::tools
