// Small builders shared by the tracking tests: a frame-sized flow field that
// can be painted box by box, boxes with a tag, and a clock the test sets.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image.h"
#include "tracking/tracking_state.h"

namespace upflow::testing_tracking {

// The 480 x 272 flow field, exactly the size of the real one, so a read
// outside it is caught by the address sanitizer.
struct FlowPlane {
    std::vector<float> values = std::vector<float>(kFrameHeight * kFlowStep, 0.0f);

    ImageF32 View() { return ImageF32{kFrameWidth, kFrameHeight, kFlowStep, values.data()}; }

    void Set(int32_t column, int32_t row, float dx, float dy) {
        values[row * kFlowStep + 2 * column] = dx;
        values[row * kFlowStep + 2 * column + 1] = dy;
    }

    // Paints (dx, dy) into the part of the rectangle that lies in the frame.
    void Fill(int32_t x, int32_t y, int32_t width, int32_t height, float dx, float dy) {
        for (int32_t row = y < 0 ? 0 : y; row < y + height && row < kFrameHeight; ++row) {
            for (int32_t column = x < 0 ? 0 : x; column < x + width && column < kFrameWidth;
                 ++column) {
                Set(column, row, dx, dy);
            }
        }
    }
    void Fill(const ObjectRect& box, float dx, float dy) {
        Fill(box.x, box.y, box.width, box.height, dx, dy);
    }
    void FillAll(float dx, float dy) { Fill(0, 0, kFrameWidth, kFrameHeight, dx, dy); }
};

// A box whose tag travels in pixelCount (and, to show that whole records are
// copied, in the spare words and fillRatio too).
inline ObjectRect Box(int32_t x, int32_t y, int32_t width, int32_t height, int32_t tag = 0) {
    ObjectRect box{};
    box.x = x;
    box.y = y;
    box.width = width;
    box.height = height;
    box.spare[0] = tag * 3;
    box.spare[1] = -tag;
    box.pixelCount = tag;
    box.fillRatio = 0.25f + static_cast<float>(tag);
    return box;
}

inline bool SameRecord(const ObjectRect& a, const ObjectRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.spare[0] == b.spare[0] && a.spare[1] == b.spare[1] &&
           a.pixelCount == b.pixelCount && a.fillRatio == b.fillRatio;
}

// A clock the test sets; every read is counted and, when `step` is set,
// moves the clock on by that many seconds.
struct TestClock {
    static inline int32_t now = 0;
    static inline int32_t step = 0;
    static inline int32_t reads = 0;

    static void Reset(int32_t start, int32_t stepPerRead = 0) {
        now = start;
        step = stepPerRead;
        reads = 0;
    }
    static int32_t Read() {
        ++reads;
        const int32_t value = now;
        now = static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(step));
        return value;
    }
};

// Appends a tracked object as the merge stage would, with its start second.
inline void Track(TrackingState& state, const ObjectRect& box, int32_t startTime) {
    state.tracked.objects[state.tracked.count] = box;
    state.tracked.startTime[state.tracked.count] = startTime;
    ++state.tracked.count;
}

// A state as start-up leaves it, on the test clock.
inline TrackingState FreshState() {
    TrackingState state;
    AllocateTrackingLists(state);
    state.clock = TestClock::Read;
    return state;
}

}  // namespace upflow::testing_tracking
