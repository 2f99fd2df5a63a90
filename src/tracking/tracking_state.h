// Everything the tracking stages keep from frame to frame, and the box
// arithmetic they share.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace upflow {

inline constexpr int32_t kHistorySlots = 6;
inline constexpr int32_t kListCapacity = 10;
inline constexpr int32_t kWorkCapacity = 20;

// Whole seconds of the wall clock. Replaceable so that tests and the offline
// replay can run on a clock of their own.
using ClockFn = int32_t (*)();
int32_t WallClockSeconds();

struct HistorySlot {
    ObjectRect candidates[kListCapacity];
    int32_t count = 0;
};

struct HistoryRing {
    HistorySlot slots[kHistorySlots];
    int32_t writeIndex = 0;  // slot of the current frame; writeIndex + 1 holds the oldest
};

struct WorkList {
    ObjectRect objects[kWorkCapacity];
    int32_t count = 0;
};

struct ConfirmedList {
    ObjectRect objects[kListCapacity];
    int32_t count = 0;
};

struct TrackedList {
    ObjectRect objects[kListCapacity];
    int32_t count = 0;
    int32_t startTime[kListCapacity] = {};  // second of the append, moves with its object
};

struct ReleaseList {
    int32_t indices[kListCapacity];  // -1 marks an empty entry
};

struct TrackingState {
    HistoryRing history;
    int32_t confirmCount = 4;
    WorkList work;
    ConfirmedList confirmed;
    TrackedList tracked;
    ReleaseList release;
    ClockFn clock = WallClockSeconds;
};

// Sets every count to 0, every release entry to -1 and every start time to 0.
// The ring's write index and the confirmation level keep their values.
int AllocateTrackingLists(TrackingState& state);

}  // namespace upflow
