/*
 * Gives the records of successive result blocks lasting identities. Update compares each record
 * byte for byte with the objects held from the previous call: a match keeps its id and event id,
 * and a record without one becomes a new object. A held object whose record no longer occurs is
 * reported as left, even if it only moved.
 */
#include "output/object_identities.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace upflow::tools {
namespace {

bool SameRecord(const ObjectRect& a, const ObjectRect& b) {
    return std::memcmp(&a, &b, sizeof(ObjectRect)) == 0;
}

}  // namespace

std::string EventId(const std::string& cameraId, double unixTime, int64_t sequence) {
    // Whole milliseconds, so that the text is the same on every target.
    const int64_t ms = static_cast<int64_t>(std::floor(unixTime * 1000.0 + 0.5));
    // Rounds towards minus infinity, so the millisecond part stays within 0..999 before 1970 too:
    // ms = -1 gives second -1 and 999 ms.
    const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{}-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:03d}Z-{}", cameraId, utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms - seconds * 1000,
                       sequence);
}

// A negative count becomes 0 and one that is too large becomes the capacity, which bounds Update's
// loop.
int32_t PublishedCount(const ResultBlock& block) {
    return std::clamp<int32_t>(block.resultCount, 0, UPFLOW_RESULT_CAPACITY);
}

ObjectChanges ObjectIdentities::Update(const ResultBlock& published, int64_t frame, double time,
                                       double unixTime) {
    ObjectChanges changes;
    std::vector<TrackedObject> next;
    std::vector<bool> kept(current_.size(), false);
    const int32_t count = PublishedCount(published);
    for (int32_t i = 0; i < count; ++i) {
        const ObjectRect& rect = published.results[i];
        bool found = false;
        for (size_t k = 0; k < current_.size(); ++k) {
            // A held object can be claimed once per call, so of two identical records matching one
            // held object, the second becomes a new object.
            if (!kept[k] && SameRecord(current_[k].rect, rect)) {
                kept[k] = true;
                next.push_back(current_[k]);
                found = true;
                break;
            }
        }
        if (!found) {
            TrackedObject object{rect, nextId_, frame, time, EventId(cameraId_, unixTime, nextId_), {}, {}};
            ++nextId_;
            next.push_back(object);
            changes.appeared.push_back(object);
        }
    }
    for (size_t k = 0; k < current_.size(); ++k) {
        if (!kept[k]) {
            changes.left.push_back(current_[k]);
        }
    }
    current_ = std::move(next);
    return changes;
}

}  // namespace upflow::tools
