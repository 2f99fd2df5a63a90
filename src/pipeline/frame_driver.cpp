/*
 * Carries one frame through motion mask, blob boxes, per-box flow and tracking, with the context
 * handing each stage's output to the next. The boxes are narrowed in place: ranking, the cap and
 * the zone adjustment work on one array, and the detection list is a view of it. Flow is written
 * box by box into one frame-sized plane, which the tracking stages read afterwards.
 */
#include "pipeline/frame_driver.h"

#include <algorithm>
#include <cstring>

#include "kernels/kernel_dispatch.h"
#include "flow/flow_pyramid.h"
#include "segmentation/blob_extraction.h"
#include "segmentation/blob_ranking.h"
#include "segmentation/detection_boxes.h"
#include "segmentation/motion_mask.h"
#include "tracking/confirmation.h"
#include "tracking/merge_publication.h"
#include "tracking/tracked_release.h"
#include "tracking/upward_candidates.h"

namespace upflow {

// Needs a context set up by InitPipeline. The rows of frame must be contiguous, as the stride
// equals the width. context.current still points at the caller's buffer after the return.
void ProcessFrame(const uint8_t* frame, PipelineContext& context, ResultBlock* results,
                  uint8_t holdSeconds, uint8_t sensitivity, const ExclusionZone* zones,
                  uint8_t clearMask, FrameTrace* trace) {
    // Views are mutable by type only; no stage writes the current frame.
    context.current = ImageU8{context.frameWidth, context.frameHeight, context.frameWidth,
                              const_cast<uint8_t*>(frame)};

    BuildMotionMask(context.current, context.previous, context.motionMask, context.maskState);
    if (trace != nullptr) {
        std::memcpy(trace->motionMask, context.motionMask.data, sizeof trace->motionMask);
    }

    ExtractBlobs(context.motionMask, context.blobFilter, context.blobs, context.fillQueue);
    const int32_t ranked = RankBlobs(context.blobFilter, context.blobs);
    // With 20 ranked blobs, 16 go on; with 5, all 5 do. The cap also keeps the copies below within
    // the trace's arrays.
    const int32_t kept = ranked < kMaxDetections ? ranked : kMaxDetections;
    context.blobFilter.blobCount = kept;
    if (trace != nullptr) {
        trace->rankedCount = kept;
        std::copy_n(context.blobs, kept, trace->rankedBoxes);
    }
    // An idle frame has nothing to adjust; skipping the call keeps its cost
    // where it was before the zone test had a file of its own.
    const int32_t detected = kept > 0 ? AdjustDetections(context.blobs, kept, zones) : 0;
    context.detections = DetectionList{context.blobs, detected};
    if (trace != nullptr) {
        trace->detectionCount = context.detections.count;
        std::copy_n(context.detections.objects, context.detections.count, trace->detections);
    }

    // Pixels outside every box must read as still for the tracking stages.
    const PlaneKernels& planes = ActiveKernels().plane;
    // The step counts floats, not bytes, so height times step covers the whole plane.
    planes.clearFloats(context.flow.data, static_cast<size_t>(context.flow.height) *
                                              static_cast<size_t>(context.flow.step));
    BeginReuseFrame(context.flowWork.reuse);
    for (int32_t i = 0; i < context.detections.count; ++i) {
        const ObjectRect& box = context.detections.objects[i];
        ImageU8 previousRegion = Region(context.previous, box.x, box.y, box.width, box.height);
        ImageU8 currentRegion = Region(context.current, box.x, box.y, box.width, box.height);
        // Flow has two floats per pixel, so a box at x = 10 starts at float 20 of its row.
        ImageF32 flowRegion = Region(context.flow, box.x, box.y, box.width, box.height, 2);
        ComputeBoxFlow(previousRegion, currentRegion, flowRegion, context.flowWork, BoxOrigin{box.x, box.y});
    }

    ReleaseTrackedObjects(context.tracking, context.flow, holdSeconds, sensitivity, clearMask);
    CollectUpwardCandidates(context.tracking, context.flow, context.detections.objects,
                            context.detections.count, sensitivity);
    ConfirmCandidates(context.tracking);
    MergeAndPublish(context.tracking, results);

    // This must come last: the mask and the flow compare against the previous plane, and an
    // earlier copy would set the frame against itself.
    planes.copyBytes(context.previous.data, frame,
                     static_cast<size_t>(context.frameHeight) * static_cast<size_t>(context.frameWidth));
}

}  // namespace upflow
