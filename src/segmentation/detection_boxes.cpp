#include "segmentation/detection_boxes.h"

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

}  // namespace upflow
