#include "tracking/merge_publication.h"

namespace upflow {

namespace {

// A confirmed box this close to a tracked one is the same object again.
constexpr int32_t kTrackedOverlapFactor = 10;

// Lower boxes stand closer to the camera, so a real object there must be taller.
bool TallEnoughForItsRow(const ObjectRect& box) {
    return box.height >= CentreRow(box) / 3;
}

bool AlreadyTracked(const TrackedList& tracked, const ObjectRect& box) {
    for (int32_t t = 0; t < tracked.count; ++t) {
        if (OverlapByFactor(box, tracked.objects[t], kTrackedOverlapFactor)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void MergeAndPublish(TrackingState& state, ResultBlock* results) {
    TrackedList& tracked = state.tracked;
    const ConfirmedList& confirmed = state.confirmed;

    for (int32_t c = 0; c < confirmed.count; ++c) {
        const ObjectRect& box = confirmed.objects[c];
        if (!TallEnoughForItsRow(box) || AlreadyTracked(tracked, box)) {
            continue;
        }
        if (tracked.count >= kListCapacity) {
            break;
        }
        tracked.objects[tracked.count] = box;
        tracked.startTime[tracked.count] = state.clock();
        ++tracked.count;
    }

    // The count goes out first; the frame loop's release of the slot makes the
    // whole block visible to the producer.
    results->resultCount = tracked.count;
    for (int32_t k = 0; k < tracked.count; ++k) {
        results->results[k] = tracked.objects[k];
    }
}

}  // namespace upflow
