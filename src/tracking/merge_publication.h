// Adding confirmed movements to the tracked objects and publishing them.
#pragma once

#include <upflow/frame_exchange.h>

#include "tracking/tracking_state.h"

namespace upflow {

// Appends each confirmed box to state.tracked, stamped with state.clock(),
// unless it is too short for its row (height below a third of its centre row)
// or already tracked (overlap by factor 10 with a tracked box, including one
// appended in this call); stops when the list is full. Then writes
// resultCount and the tracked records into `results`; records beyond
// resultCount are left as they were.
void MergeAndPublish(TrackingState& state, ResultBlock* results);

}  // namespace upflow
