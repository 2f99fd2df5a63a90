// The ranked boxes made ready for the flow: the exclusion zones' test and the
// lift of every box that survives it.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "segmentation/blob_ranking.h"

namespace upflow {

inline constexpr int32_t kBoxLift = 5;  // rows added above every detection box

// Zone test and box adjustment of one frame's ranked boxes, in list order:
// boxes inside an enabled zone are dropped, the others reach kBoxLift rows
// higher (keeping their bottom, at most kMaxBoxHeight high). The survivors are
// compacted to the front in their order; returns their number. The zones are
// read in place, each field afresh (their writer may change them at any time).
int32_t AdjustDetections(ObjectRect* boxes, int32_t count, const ExclusionZone* zones);

// True when an enabled zone holds the box (right edge against x2, bottom edge
// against y2 + 2).
bool ZoneHoldsBox(const ExclusionZone& zone, const ObjectRect& box);

}  // namespace upflow
