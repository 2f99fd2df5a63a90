#include "tracking/tracked_release.h"

#include <cstdlib>

namespace upflow {

namespace {

constexpr int32_t kMiddleColumn = kFrameWidth / 2;  // 240
constexpr int32_t kClearMaskBits = 8;

// -4 .. 3: a higher sensitivity lets slower downward motion release an object.
int32_t LevelOffset(uint8_t sensitivity) {
    return sensitivity >= 16 ? 0 : sensitivity / 2 - 4;
}

// Downward speed (pixels per frame) beyond which an object is released: its
// centre row over 150 (90 .. 195 by level) plus 0.3, shrinking linearly to
// three quarters of that at the left and right frame edges. Each step rounds
// where the detector has always rounded, so thresholds match to the last bit.
float DropThreshold(const ObjectRect& box, int32_t levelOffset) {
    const float divisor = static_cast<float>(150.0 + 15.0 * levelOffset);
    const float q = static_cast<float>(CentreRow(box)) / divisor;
    const float dropBase = static_cast<float>(static_cast<double>(q) + 0.3);
    // 64-bit distance: a box far outside the frame cannot overflow it.
    const int64_t distance = std::llabs(static_cast<int64_t>(CentreColumn(box)) - kMiddleColumn);
    const double edgeShare = static_cast<double>(distance) / 240.0;
    const double shrink = edgeShare * (static_cast<double>(dropBase) * -0.25);
    return static_cast<float>(static_cast<double>(dropBase) + shrink);
}

// Mean dy over the upper half, summed row by row from the top, left to right.
// 0 when the upper half is empty.
float MeanDy(const ImageF32& flow, const ObjectRect& box) {
    const PixelSpan span = UpperHalfInFrame(box);
    if (IsEmpty(span)) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (int32_t row = span.rowBegin; row < span.rowEnd; ++row) {
        const float* pixel = flow.data + row * flow.step + 2 * span.columnBegin;
        for (int32_t column = span.columnBegin; column < span.columnEnd; ++column, pixel += 2) {
            sum = sum + pixel[1];
        }
    }
    const int32_t pixels = (span.rowEnd - span.rowBegin) * (span.columnEnd - span.columnBegin);
    return sum / static_cast<float>(pixels);
}

// Removes position j, closing the gap with the later objects and their times.
void RemoveAt(TrackedList& tracked, int32_t j) {
    for (int32_t k = j; k + 1 < tracked.count; ++k) {
        tracked.objects[k] = tracked.objects[k + 1];
        tracked.startTime[k] = tracked.startTime[k + 1];
    }
    --tracked.count;
}

}  // namespace

void ReleaseTrackedObjects(TrackingState& state, const ImageF32& flow, uint8_t holdSeconds,
                           uint8_t sensitivity, uint8_t clearMask) {
    TrackedList& tracked = state.tracked;
    ReleaseList& release = state.release;
    const int32_t levelOffset = LevelOffset(sensitivity);

    // Every object is tested before any is removed.
    int32_t released = 0;
    for (int32_t i = 0; i < tracked.count; ++i) {
        const ObjectRect& box = tracked.objects[i];
        if (MeanDy(flow, box) > DropThreshold(box, levelOffset)) {  // NaN never passes
            release.indices[released] = i;
            ++released;
        }
    }
    // Highest position first, so the positions still to go stay valid.
    for (int32_t r = released - 1; r >= 0; --r) {
        RemoveAt(tracked, release.indices[r]);
        release.indices[r] = -1;
    }

    const uint32_t now = static_cast<uint32_t>(state.clock());
    int32_t kept = 0;
    for (int32_t k = 0; k < tracked.count; ++k) {
        // Unsigned age: a clock set back below the start second looks very old.
        const uint32_t age = now - static_cast<uint32_t>(tracked.startTime[k]);
        const bool expired = age > holdSeconds;
        const bool cleared = k < kClearMaskBits && ((clearMask >> k) & 1) != 0;
        if (expired || cleared) {
            continue;
        }
        tracked.objects[kept] = tracked.objects[k];
        tracked.startTime[kept] = tracked.startTime[k];
        ++kept;
    }
    tracked.count = kept;
}

}  // namespace upflow
