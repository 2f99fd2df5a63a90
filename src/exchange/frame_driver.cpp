#include "exchange/frame_driver.h"

#include <algorithm>
#include <cstring>

#include "common/kernel_dispatch.h"
#include "flow/flow_pyramid.h"
#include "segmentation/blob_extraction.h"
#include "segmentation/blob_ranking.h"
#include "segmentation/motion_mask.h"
#include "tracking/confirmation.h"
#include "tracking/merge_publication.h"
#include "tracking/tracked_release.h"
#include "tracking/upward_candidates.h"

namespace upflow {

namespace {

// Marks a box that a zone removed, until the list is compacted.
constexpr int32_t kRemovedBox = -1;

uint16_t ReadZoneField(const uint16_t& field) {
    // The producer may rewrite a zone while a frame is processed; each field
    // is read afresh as one halfword.
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

ExclusionZone ReadZone(const ExclusionZone& zone) {
    return ExclusionZone{ReadZoneField(zone.enable), ReadZoneField(zone.x1), ReadZoneField(zone.y1),
                         ReadZoneField(zone.x2),     ReadZoneField(zone.y2), 0};
}

// Removes the boxes inside an enabled zone and lifts the top of the others.
void ApplyZones(ObjectRect* boxes, int32_t count, const ExclusionZone* zones) {
    for (int32_t i = 0; i < count; ++i) {
        ObjectRect& box = boxes[i];
        for (int32_t z = 0; z < UPFLOW_ZONE_COUNT; ++z) {
            if (ZoneHoldsBox(ReadZone(zones[z]), box)) {
                box.x = kRemovedBox;
                break;
            }
        }
        if (box.x == kRemovedBox) {
            continue;
        }
        // The blob marks where pixels changed; the moving object's head sits a
        // little above that, so the box reaches 5 rows higher. The bottom stays.
        const int32_t bottom = box.y + box.height;
        const int32_t top = box.y > kBoxLift ? box.y - kBoxLift : 0;
        box.y = top;
        box.height = bottom - top < kMaxBoxHeight ? bottom - top : kMaxBoxHeight;
    }
}

int32_t CompactDetections(ObjectRect* boxes, int32_t count) {
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (boxes[i].x != kRemovedBox) {
            if (kept != i) {
                boxes[kept] = boxes[i];
            }
            ++kept;
        }
    }
    return kept;
}

}  // namespace

int32_t AdjustDetections(ObjectRect* boxes, int32_t count, const ExclusionZone* zones) {
    if (count <= 0) {
        return 0;
    }
    ApplyZones(boxes, count, zones);
    return CompactDetections(boxes, count);
}

bool ZoneHoldsBox(const ExclusionZone& zone, const ObjectRect& box) {
    // Zone edges are unsigned halfwords, widened without sign; box edges are
    // signed. 64-bit arithmetic keeps every sum exact.
    const int64_t right = int64_t{box.x} + box.width;
    const int64_t bottom = int64_t{box.y} + box.height;
    return zone.enable != 0 && box.x >= int64_t{zone.x1} && right <= int64_t{zone.x2} &&
           box.y >= int64_t{zone.y1} && bottom <= int64_t{zone.y2} + 2;
}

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
    const int32_t kept = ranked < kMaxDetections ? ranked : kMaxDetections;
    context.blobFilter.blobCount = kept;
    if (trace != nullptr) {
        trace->rankedCount = kept;
        std::copy_n(context.blobs, kept, trace->rankedBoxes);
    }
    context.detections = DetectionList{context.blobs, AdjustDetections(context.blobs, kept, zones)};
    if (trace != nullptr) {
        trace->detectionCount = context.detections.count;
        std::copy_n(context.detections.objects, context.detections.count, trace->detections);
    }

    // Pixels outside every box must read as still for the tracking stages.
    const PlaneKernels& planes = ActiveKernels().plane;
    planes.clearFloats(context.flow.data, static_cast<size_t>(context.flow.height) *
                                              static_cast<size_t>(context.flow.step));
    for (int32_t i = 0; i < context.detections.count; ++i) {
        const ObjectRect& box = context.detections.objects[i];
        ImageU8 previousRegion = Region(context.previous, box.x, box.y, box.width, box.height);
        ImageU8 currentRegion = Region(context.current, box.x, box.y, box.width, box.height);
        ImageF32 flowRegion = Region(context.flow, box.x, box.y, box.width, box.height, 2);
        ComputeFlowPyramid(previousRegion, currentRegion, flowRegion, context.flowWork);
    }

    ReleaseTrackedObjects(context.tracking, context.flow, holdSeconds, sensitivity, clearMask);
    CollectUpwardCandidates(context.tracking, context.flow, context.detections.objects,
                            context.detections.count, sensitivity);
    ConfirmCandidates(context.tracking);
    MergeAndPublish(context.tracking, results);

    planes.copyBytes(context.previous.data, frame,
                     static_cast<size_t>(context.frameHeight) * static_cast<size_t>(context.frameWidth));
}

}  // namespace upflow
