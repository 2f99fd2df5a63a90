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
    int32_t indices[kListCapacity] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // -1: empty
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
// The lists are fixed arrays inside the state, so nothing can fail; returns 0.
int AllocateTrackingLists(TrackingState& state);

// Box arithmetic. All of it is 32-bit integer arithmetic with divisions
// truncating toward zero. Boxes from the pipeline lie inside the frame, where
// nothing comes near the 32-bit limits; for any other box the sums and
// products wrap instead of overflowing, so no input is undefined.

// Ascending exchange sort of n values in place; n of 0 or 1 leaves them alone.
void SortInts(int32_t* values, int32_t n);

int32_t RightEdge(const ObjectRect& box);    // x + width
int32_t BottomEdge(const ObjectRect& box);   // y + height
int32_t CentreRow(const ObjectRect& box);    // y + height / 2
int32_t CentreColumn(const ObjectRect& box); // x + width / 2
int32_t BoxArea(const ObjectRect& box);      // width * height

// Boxes meet when they overlap or only touch (shared edges count).
bool BoxesMeet(const ObjectRect& a, const ObjectRect& b);

// Area shared by two boxes that meet; 0 for boxes that only touch. Meaningless
// for boxes that do not meet: ask BoxesMeet first.
int32_t IntersectionArea(const ObjectRect& a, const ObjectRect& b);

// True when the boxes meet and the smaller area is less than `factor` times
// the shared area: factor 3 links candidates into chains, factor 10 tells a
// box that is already tracked.
bool OverlapByFactor(const ObjectRect& a, const ObjectRect& b, int32_t factor);

// The pixels of a box's upper half that lie inside the 480 x 272 frame:
// rows [rowBegin, rowEnd) and columns [columnBegin, columnEnd). The upper half
// is rows y .. CentreRow - 1, so the middle row of an odd height is not part
// of it and a box of height 0 or 1 has none. Parts of a box outside the frame
// are cut away, so the flow plane is never read out of bounds.
struct PixelSpan {
    int32_t rowBegin = 0;
    int32_t rowEnd = 0;
    int32_t columnBegin = 0;
    int32_t columnEnd = 0;
};
PixelSpan UpperHalfInFrame(const ObjectRect& box);
inline bool IsEmpty(const PixelSpan& span) {
    return span.rowBegin >= span.rowEnd || span.columnBegin >= span.columnEnd;
}

}  // namespace upflow
