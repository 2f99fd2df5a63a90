/*
 * Keeps recent lines in a ring that one producer fills and many viewers read, each with its own
 * cursor, and formats the framing of MJPEG and Server-Sent Events streams. The count of lines ever
 * appended is both the last line's number and the next slot's index.
 */
#include "web/stream_channels.h"

#include <fmt/format.h>

namespace upflow::tools {

void EventRing::Append(std::string line, double stamp) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stamps_[count_ % kCapacity] = stamp;
        lines_[count_ % kCapacity] = std::move(line);
        ++count_;
    }
    changed_.notify_all();
}

void EventRing::WaitSince(uint64_t& cursor, std::vector<std::string>& out, uint64_t& skipped,
                          std::chrono::milliseconds timeout, std::vector<double>* stamps) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_ > cursor; });
    if (count_ > cursor + kCapacity) {
        skipped += count_ - kCapacity - cursor;
        cursor = count_ - kCapacity;
    }
    for (; cursor < count_; ++cursor) {
        out.push_back(lines_[cursor % kCapacity]);
        if (stamps) {
            stamps->push_back(stamps_[cursor % kCapacity]);
        }
    }
}

uint64_t EventRing::last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

std::string MjpegContentType() { return fmt::format("multipart/x-mixed-replace; boundary={}", kMjpegBoundary); }

std::string MjpegPartHeader(size_t length) {
    return fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kMjpegBoundary, length);
}

// The blank line ends the message, so `json` must hold no line break.
std::string SseMessage(uint64_t id, const std::string& json) { return fmt::format("id: {}\ndata: {}\n\n", id, json); }

std::string SseMessage(const std::string& id, const std::string& json) {
    return fmt::format("id: {}\ndata: {}\n\n", id, json);
}

}  // namespace upflow::tools
