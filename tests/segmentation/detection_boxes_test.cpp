/*
 * Checks the step that drops detections lying inside exclusion zones and adjusts the boxes that
 * remain. ZoneHoldsBox is tested alone and through AdjustDetections, which tries each box against
 * the zones, closes the gaps in place and returns the number kept. Survivors have their top raised
 * by up to five rows and their height capped, while their order and other fields are preserved.
 */
#include "segmentation/detection_boxes.h"

#include <gtest/gtest.h>

namespace upflow {
namespace {

ObjectRect Box(int32_t x, int32_t y, int32_t width, int32_t height) {
    ObjectRect r{};
    r.x = x;
    r.y = y;
    r.width = width;
    r.height = height;
    return r;
}

// The corners come in the order x1, y1, x2, y2, and the zone is enabled unless the last argument
// is 0.
ExclusionZone Zone(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint16_t enable = 1) {
    return ExclusionZone{enable, x1, y1, x2, y2, 0};
}

struct ZoneCase {
    const char* what;
    ObjectRect box;
    ExclusionZone zone;
    bool removed;
};

// The bottom edge has two rows of slack: a box at y 20 with height 40 ends at 60, which fits y2 =
// 58 because 58 + 2 = 60. The right edge has none. With y2 = 0xFFFF the sum must not wrap at 16
// bits, or the last case would fail.
const ZoneCase kZoneCases[] = {
    {"box exactly on the zone edges", Box(10, 20, 30, 40), Zone(10, 20, 40, 58), true},
    {"one row lower stays", Box(10, 21, 30, 40), Zone(10, 20, 40, 58), false},
    {"one column left of x1 stays", Box(9, 20, 30, 40), Zone(10, 20, 40, 58), false},
    {"right edge past x2 stays", Box(10, 20, 31, 40), Zone(10, 20, 40, 58), false},
    {"above y1 stays", Box(10, 19, 30, 40), Zone(10, 20, 40, 58), false},
    {"disabled zone removes nothing", Box(10, 20, 30, 40), Zone(0, 0, 480, 272, 0), false},
    {"any non-zero enable counts", Box(10, 20, 30, 40), Zone(0, 0, 480, 272, 0x8000), true},
    {"x2 below x1 holds nothing", Box(10, 20, 30, 40), Zone(400, 0, 5, 272), false},
    {"y2 + 2 below y1 holds nothing", Box(10, 20, 30, 40), Zone(0, 200, 480, 10), false},
    {"0xFFFF edges hold everything", Box(0, 0, 120, 127), Zone(0, 0, 0xFFFF, 0xFFFF), true},
};

TEST(ZoneTest, EdgesAndStrangeZones) {
    for (const ZoneCase& c : kZoneCases) {
        EXPECT_EQ(ZoneHoldsBox(c.zone, c.box), c.removed) << c.what;
        ExclusionZone zones[UPFLOW_ZONE_COUNT] = {};
        zones[3] = c.zone;
        ObjectRect boxes[1] = {c.box};
        // The zone test has to use the box before its top is raised: the first case starts exactly
        // at y1 = 20 and would no longer be held at y 15.
        EXPECT_EQ(AdjustDetections(boxes, 1, zones), c.removed ? 0 : 1) << c.what;
    }
}

TEST(ZoneTest, EveryZoneIsTriedNotOnlyTheFirst) {
    ExclusionZone zones[UPFLOW_ZONE_COUNT];
    for (int z = 0; z < UPFLOW_ZONE_COUNT; ++z) {
        zones[z] = Zone(static_cast<uint16_t>(300 + z), 0, 310, 10);  // hold nothing below
    }
    // Only this zone holds the first box; the second ends at x 170, past x2 = 100, so it survives
    // and moves to index 0.
    zones[7] = Zone(0, 100, 100, 200);
    ObjectRect boxes[2] = {Box(10, 110, 20, 30), Box(150, 110, 20, 30)};
    ASSERT_EQ(AdjustDetections(boxes, 2, zones), 1);
    EXPECT_EQ(boxes[0].x, 150);
}

struct AdjustCase {
    ObjectRect in;
    ObjectRect out;
};

// The bottom stays fixed while the top rises, so the height grows by the rows gained: y 3 can rise
// only to 0, turning 50 into 53. Past 127 the height is cut from the bottom.
const AdjustCase kAdjustCases[] = {
    {Box(10, 3, 40, 50), Box(10, 0, 40, 53)},
    {Box(10, 5, 40, 50), Box(10, 0, 40, 55)},
    {Box(10, 6, 40, 50), Box(10, 1, 40, 55)},
    {Box(10, 100, 40, 125), Box(10, 95, 40, 127)},  // bottom moves up from 225 to 222
    {Box(0, 200, 120, 72), Box(0, 195, 120, 77)},
};

TEST(BoxAdjustment, TopLiftsByFiveAndHeightIsCapped) {
    const ExclusionZone none[UPFLOW_ZONE_COUNT] = {};
    for (const AdjustCase& c : kAdjustCases) {
        ObjectRect box = c.in;
        ASSERT_EQ(AdjustDetections(&box, 1, none), 1);
        EXPECT_EQ(box.x, c.out.x);
        EXPECT_EQ(box.y, c.out.y) << "from y " << c.in.y;
        EXPECT_EQ(box.width, c.out.width);
        EXPECT_EQ(box.height, c.out.height) << "from y " << c.in.y << " height " << c.in.height;
    }
}

TEST(BoxAdjustment, RemovedBoxesLeaveTheOthersInOrder) {
    ExclusionZone zones[UPFLOW_ZONE_COUNT] = {};
    zones[0] = Zone(0, 0, 100, 100);
    ObjectRect boxes[4] = {Box(200, 50, 20, 20), Box(10, 10, 20, 20), Box(300, 60, 20, 20),
                           Box(20, 20, 20, 20)};
    // Marks the third box, which must arrive at index 1 with this value once the second is
    // dropped.
    boxes[2].pixelCount = 333;
    ASSERT_EQ(AdjustDetections(boxes, 4, zones), 2);
    EXPECT_EQ(boxes[0].x, 200);
    EXPECT_EQ(boxes[0].y, 45);
    EXPECT_EQ(boxes[1].x, 300);
    EXPECT_EQ(boxes[1].y, 55);
    EXPECT_EQ(boxes[1].pixelCount, 333) << "records move whole";
    EXPECT_EQ(AdjustDetections(boxes, 0, zones), 0);
}

}  // namespace
}  // namespace upflow
