// Which upward movements persisted: chains through the six frames of the
// history ring.
#pragma once

#include "tracking/tracking_state.h"

namespace upflow {

// Rebuilds state.work from the history ring, oldest frame first, linking each
// frame's candidates to the chains of earlier frames, and fills
// state.confirmed with the newest record of every chain seen in at least
// state.confirmCount - 1 frames. Must run after CollectUpwardCandidates in
// the same frame.
void ConfirmCandidates(TrackingState& state);

}  // namespace upflow
