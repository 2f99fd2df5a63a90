#include "exchange/pipeline.h"

#include <algorithm>
#include <iterator>

#include "flow/flow_pyramid.h"

namespace upflow {

namespace {

// Frame-sized planes, allocated once for the whole run.
uint8_t previousPlane[kFramePixels];
uint8_t motionMaskPlane[kFramePixels];
float flowFieldPlane[kFrameHeight * kFlowStep];

}  // namespace

int InitPipeline(PipelineContext& context) {
    context.width = kFrameWidth;
    context.height = kFrameHeight;
    context.frameWidth = kFrameWidth;
    context.frameHeight = kFrameHeight;

    context.tracking = TrackingState{};
    AllocateTrackingLists(context.tracking);

    // A fresh start has seen no frame: the previous frame is black and the
    // mask stage has not made its scratch plane yet.
    std::fill(std::begin(previousPlane), std::end(previousPlane), uint8_t{0});
    std::fill(std::begin(motionMaskPlane), std::end(motionMaskPlane), uint8_t{0});
    std::fill(std::begin(flowFieldPlane), std::end(flowFieldPlane), 0.0f);

    context.current = ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, nullptr};
    context.previous = ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, previousPlane};
    context.motionMask = ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, motionMaskPlane};
    context.flow = ImageF32{kFrameWidth, kFrameHeight, kFlowStep, flowFieldPlane};
    context.maskScratch = ImageU8{};
    context.blobFilter = BlobFilter{};
    context.detections = DetectionList{context.blobs, 0};

    return InitFlowWorkBuffers();
}

}  // namespace upflow
