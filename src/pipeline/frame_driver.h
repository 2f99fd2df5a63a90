// One frame through the whole pipeline.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "pipeline/pipeline.h"
#include "segmentation/detection_boxes.h"

namespace upflow {

inline constexpr int32_t kMaxDetections = 16;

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

}  // namespace upflow
