// The one record the pipeline lives in, and its start-up.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "flow/flow_pyramid.h"
#include "segmentation/blob_extraction.h"
#include "segmentation/blob_filter.h"
#include "segmentation/motion_mask.h"
#include "tracking/tracking_state.h"

namespace upflow {

// The boxes of one frame that go on to the flow and the tracking stages: the
// front of the context's blob records.
struct DetectionList {
    ObjectRect* objects = nullptr;
    int32_t count = 0;
};

struct PipelineContext {
    int32_t frameWidth = 0;   // sizes `current` on every frame
    int32_t frameHeight = 0;
    ImageU8 current;          // the frame being processed, in place in its slot
    ImageU8 previous;         // the frame processed last
    ImageU8 motionMask;
    ImageF32 flow;            // the FlowField: dx, dy per pixel, step 960 floats
    BlobFilter blobFilter;
    ObjectRect blobs[kBlobCapacity];
    MotionMaskState maskState;  // the mask stage's scratch plane and first-frame flag
    FillQueue fillQueue;        // the flood fill's work queue
    DetectionList detections;
    TrackingState tracking;
    FlowWorkPlanes flowWork;    // views of the flow's static work planes
};

// Points the views at the static planes (cleared), sets the blob limits, resets
// the tracking lists and the mask stage's first-frame flag, and sets up the
// segmentation scratch and the flow work planes. Returns 1.
// There is one set of static planes, so one context is live at a time.
int InitPipeline(PipelineContext& context);

}  // namespace upflow
