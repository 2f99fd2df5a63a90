// What the server's threads hand to viewers, filled by one producing thread:
// the latest picture (each viewer takes the newest when it is ready for one,
// so a slow viewer skips pictures and holds nothing but a reference to the
// current one) and the recent events (a fixed ring; a viewer that falls
// behind by more than the ring skips ahead). Neither ever waits on a viewer.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace upflow::tools {

template <typename T>
class LatestBoard {
public:
    void Publish(std::shared_ptr<const T> item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item_ = std::move(item);
            ++sequence_;
        }
        changed_.notify_all();
    }

    // The item newer than `seen` (sequence numbers start at 1), updating
    // `seen`; null when none came within `timeout`.
    std::shared_ptr<const T> WaitNewer(uint64_t& seen, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return sequence_ != seen && item_; })) {
            return nullptr;
        }
        seen = sequence_;
        return item_;
    }

    std::shared_ptr<const T> Latest() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return item_;
    }

    // Wakes every waiting viewer (at shutdown).
    void WakeAll() { changed_.notify_all(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const T> item_;
    uint64_t sequence_ = 0;
};

// Lines of text numbered from 1, the last kCapacity kept.
class EventRing {
public:
    static constexpr size_t kCapacity = 256;

    // `stamp`: the caller's mark of the line (the live view's: when it came),
    // given back with it.
    void Append(std::string line, double stamp = 0.0);
    // Appends to `out` the lines after number `cursor`, waiting up to
    // `timeout` for one; moves `cursor` to the last line given. Lines lost to
    // the ring's turn are counted in `skipped`. With `stamps`, each line's
    // stamp goes there.
    void WaitSince(uint64_t& cursor, std::vector<std::string>& out, uint64_t& skipped,
                   std::chrono::milliseconds timeout, std::vector<double>* stamps = nullptr);
    uint64_t last() const;
    void WakeAll() { changed_.notify_all(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::string, kCapacity> lines_;
    std::array<double, kCapacity> stamps_{};
    uint64_t count_ = 0;
};

// multipart/x-mixed-replace framing of a JPEG stream.
inline constexpr const char* kMjpegBoundary = "upflowframe";
std::string MjpegContentType();
// The boundary and headers that go before a picture of `length` bytes; the
// picture is followed by "\r\n".
std::string MjpegPartHeader(size_t length);

// A Server-Sent Events message carrying `json` on one data line.
std::string SseMessage(uint64_t id, const std::string& json);
std::string SseMessage(const std::string& id, const std::string& json);

}  // namespace upflow::tools
