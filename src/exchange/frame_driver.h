// One frame through the whole pipeline.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "exchange/pipeline.h"

namespace upflow {

inline constexpr int32_t kMaxDetections = 16;
inline constexpr int32_t kBoxLift = 5;          // rows added above every detection box
inline constexpr int32_t kMaxBoxHeight = 127;

// What a caller may ask to see of one frame (the offline replay dumps it):
// the motion mask after the dilation, before blob extraction consumes it, and
// the ranked boxes before the zones and the detection boxes that go on to
// the flow.
struct FrameTrace {
    uint8_t motionMask[kFramePixels];
    ObjectRect rankedBoxes[kMaxDetections];
    int32_t rankedCount = 0;
    ObjectRect detections[kMaxDetections];
    int32_t detectionCount = 0;
};

// Runs every stage on `frame` (480 x 272 bytes, read in place and never
// written), publishes the tracked objects into `results` and keeps a copy of
// the frame as the next frame's previous one. `zones` points at eight zones
// that are read in place (the producer may change them at any time).
void ProcessFrame(const uint8_t* frame, PipelineContext& context, ResultBlock* results,
                  uint8_t holdSeconds, uint8_t sensitivity, const ExclusionZone* zones,
                  uint8_t clearMask, FrameTrace* trace = nullptr);

// Zone test and box adjustment of one frame's ranked boxes, in list order:
// boxes inside an enabled zone are dropped, the others reach kBoxLift rows
// higher (keeping their bottom, at most kMaxBoxHeight high). The survivors are
// compacted to the front in their order; returns their number.
int32_t AdjustDetections(ObjectRect* boxes, int32_t count, const ExclusionZone* zones);

// True when an enabled zone holds the box (right edge against x2, bottom edge
// against y2 + 2).
bool ZoneHoldsBox(const ExclusionZone& zone, const ObjectRect& box);

}  // namespace upflow
