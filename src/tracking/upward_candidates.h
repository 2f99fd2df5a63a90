// Which detection boxes rise in this frame: the frame's candidates for the
// history ring.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "tracking/tracking_state.h"

namespace upflow {

// A box is a candidate when more than this many pixels of its upper half rise.
inline constexpr int32_t kMinUpwardPixels = 50;

// Sets state.confirmCount from the sensitivity, moves the history ring on by
// one slot, empties that slot and fills it with the detections (whole records,
// list order, at most kListCapacity) whose upper half rises fast enough.
// `flow` is the 480 x 272 flow field (dx, dy per pixel); only its step and
// data are used, and box parts outside the frame are not examined.
void CollectUpwardCandidates(TrackingState& state, const ImageF32& flow,
                             const ObjectRect* detections, int32_t detectionCount,
                             uint8_t sensitivity);

}  // namespace upflow
