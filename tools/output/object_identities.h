// The objects upflowd publishes, followed from frame to frame. upflowd never
// changes a tracked object's record while it stays tracked, so an object is
// recognised from frame to frame by its record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <upflow/frame_exchange.h>

namespace upflow::tools {

struct TrackedObject {
    ObjectRect rect{};
    int64_t id = 0;
    int64_t firstFrame = 0;
    double firstTime = 0.0;
    std::string eventId;   // see EventId()
    std::string snapshot;  // the picture of its appearance, when one was written
    std::string leaveReason;  // set when it left for a reason of the run's own ("gap")
};

// The identity of one event across runs: CAMERA-YYYYMMDDTHHMMSS.mmmZ-SEQ, the
// camera, the object's start (UTC, to the millisecond) and its number in the
// run. With the wall clock a later run starts later, so no id comes back; on
// replay's own clock the same input and start time give the same ids.
std::string EventId(const std::string& cameraId, double unixTime, int64_t sequence);

struct ObjectChanges {
    std::vector<TrackedObject> appeared;
    std::vector<TrackedObject> left;
};

// Gives every published object an id that it keeps while the same record is
// published, and reports which objects appeared and which left.
class ObjectIdentities {
public:
    explicit ObjectIdentities(std::string cameraId = "upflow") : cameraId_(std::move(cameraId)) {}
    // `unixTime`: the frame's time in seconds since 1970, for the event ids.
    ObjectChanges Update(const ResultBlock& published, int64_t frame, double time, double unixTime);
    // The objects of the last update, in published order.
    const std::vector<TrackedObject>& current() const { return current_; }
    int64_t appearedCount() const { return nextId_ - 1; }
    // Forgets the objects of the last update: whatever is published next
    // appears anew, its ids counting on.
    void Forget() { current_.clear(); }

private:
    std::string cameraId_;
    std::vector<TrackedObject> current_;
    int64_t nextId_ = 1;
};

// The number of valid records of a result block (resultCount, kept to 0..10).
int32_t PublishedCount(const ResultBlock& block);

}  // namespace upflow::tools
