#include "pipeline/pipeline.h"

#include <algorithm>
#include <iterator>

#include "kernels/kernel_dispatch.h"
#include "flow/flow_pyramid.h"

namespace upflow {

namespace {

// Frame-sized planes, allocated once for the whole run.
uint8_t previousPlane[kFramePixels];
uint8_t motionMaskPlane[kFramePixels];
float flowFieldPlane[kFrameHeight * kFlowStep];
// Segmentation scratch: the plane between the mask filters and the flood
// fill's queue (1 MiB, far too large for the processing thread's stack).
uint8_t maskScratchPlane[kFramePixels];
QueuePosition fillQueueEntries[kFillQueueCapacity];

}  // namespace

int InitPipeline(PipelineContext& context) {
    context.frameWidth = kFrameWidth;
    context.frameHeight = kFrameHeight;

    context.tracking = TrackingState{};
    AllocateTrackingLists(context.tracking);

    // A fresh start has seen no frame: the previous frame is black.
    std::fill(std::begin(previousPlane), std::end(previousPlane), uint8_t{0});
    std::fill(std::begin(motionMaskPlane), std::end(motionMaskPlane), uint8_t{0});
    std::fill(std::begin(flowFieldPlane), std::end(flowFieldPlane), 0.0f);

    context.current = ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, nullptr};
    context.previous = ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, previousPlane};
    context.motionMask = ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, motionMaskPlane};
    context.flow = ImageF32{kFrameWidth, kFrameHeight, kFlowStep, flowFieldPlane};
    context.maskState = MotionMaskState{
        ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, maskScratchPlane}, false};
    context.fillQueue = FillQueue{fillQueueEntries, kFillQueueCapacity};
    context.blobFilter = BlobFilter{};
    context.detections = DetectionList{context.blobs, 0};

    ActiveKernels();  // the row kernels are chosen at start-up, not on the first frame
    return InitFlowWorkBuffers(context.flowWork);
}

}  // namespace upflow
