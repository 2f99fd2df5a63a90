#include "tracking/upward_candidates.h"

#include <cmath>

namespace upflow {

namespace {

struct RiseLevel {
    int32_t confirmCount;
    float speedDivisor;  // the centre row is divided by it: a larger one asks less of low boxes
};

// Three bands of five or six levels, each centred on a divisor of 100; any
// sensitivity above the bands gets the middle setting.
RiseLevel RiseLevelFor(uint8_t sensitivity) {
    const int32_t s = sensitivity;
    if (s >= 16) {
        return {4, 100.0f};
    }
    if (s >= 11) {
        return {3, static_cast<float>(100.0 + 20.0 * (s - 13))};
    }
    if (s >= 5) {
        return {4, static_cast<float>(100.0 + 20.0 * (s - 8))};
    }
    return {5, static_cast<float>(100.0 + 20.0 * (s - 2))};
}

// A pixel rises when its dy is below this (negative) bound. Each step rounds
// where the detector has always rounded, so thresholds match to the last bit.
float RiseThreshold(int32_t centreRow, const RiseLevel& level) {
    float q = static_cast<float>(centreRow) / level.speedDivisor;
    q = q + 1.0f;
    const double levelShift = static_cast<double>(level.confirmCount - 4) * 0.5;
    const float r = static_cast<float>(static_cast<double>(q) + levelShift);
    const float scaled = static_cast<float>(static_cast<double>(r) * 0.8);
    return -scaled;
}

// Sideways motion a rising pixel may have; lower boxes may drift more.
float DriftLimit(int32_t centreRow) {
    return static_cast<float>(static_cast<double>(centreRow) / 140.0);
}

int32_t CountRisingPixels(const ImageF32& flow, const ObjectRect& box, float riseThreshold,
                          float driftLimit) {
    const PixelSpan span = UpperHalfInFrame(box);
    if (IsEmpty(span)) {
        return 0;
    }
    int32_t rising = 0;
    for (int32_t row = span.rowBegin; row < span.rowEnd; ++row) {
        const float* pixel = flow.data + row * flow.step + 2 * span.columnBegin;
        for (int32_t column = span.columnBegin; column < span.columnEnd; ++column, pixel += 2) {
            // Both strict, so NaN never counts.
            rising += (pixel[1] < riseThreshold && std::fabs(pixel[0]) < driftLimit) ? 1 : 0;
        }
    }
    return rising;
}

}  // namespace

void CollectUpwardCandidates(TrackingState& state, const ImageF32& flow,
                             const ObjectRect* detections, int32_t detectionCount,
                             uint8_t sensitivity) {
    const RiseLevel level = RiseLevelFor(sensitivity);
    state.confirmCount = level.confirmCount;

    HistoryRing& ring = state.history;
    ring.writeIndex = (ring.writeIndex + 1) % kHistorySlots;
    HistorySlot& slot = ring.slots[ring.writeIndex];
    slot.count = 0;

    for (int32_t i = 0; i < detectionCount; ++i) {
        const ObjectRect& box = detections[i];
        const int32_t centreRow = CentreRow(box);
        const float riseThreshold = RiseThreshold(centreRow, level);
        const float driftLimit = DriftLimit(centreRow);
        if (CountRisingPixels(flow, box, riseThreshold, driftLimit) <= kMinUpwardPixels) {
            continue;
        }
        if (slot.count >= kListCapacity) {
            return;  // the slot keeps the first ten; later boxes are dropped
        }
        slot.candidates[slot.count] = box;
        ++slot.count;
    }
}

}  // namespace upflow
