// Dropping tracked objects: on clear downward flow, on an expired hold time
// and on the producer's clear mask.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "tracking/tracking_state.h"

namespace upflow {

// Removes from state.tracked, keeping the order of the rest and each start
// time with its object:
//   1. every object whose upper half moves down faster than its threshold in
//      `flow` (all tested first, then removed);
//   2. then, with the clock read once, every remaining object at position k
//      whose age (now - startTime, unsigned) exceeds holdSeconds or whose
//      clearMask bit k is set (positions 8 and 9 have no bit).
// `flow` is the 480 x 272 flow field (dx, dy per pixel); only its step and
// data are used, and box parts outside the frame are not examined.
void ReleaseTrackedObjects(TrackingState& state, const ImageF32& flow, uint8_t holdSeconds,
                           uint8_t sensitivity, uint8_t clearMask);

}  // namespace upflow
