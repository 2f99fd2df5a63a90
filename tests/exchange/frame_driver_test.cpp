/*
 * Checks frame processing at two levels. The plain tests call ZoneHoldsBox and AdjustDetections on
 * hand-made boxes to pin the edge arithmetic, while the DriverTest fixture sends synthetic frames
 * through ProcessFrame and inspects the trace, context and results. A box starts as a change
 * between two frames, passes ranking and the zone test, and is then stretched upward before flow
 * is computed. Detection needs a predecessor, so tests that expect boxes run a blank frame first.
 * The fixture's tests share one static context, so SetUp must initialise it before each of them.
 */
#include "exchange/frame_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "exchange/pipeline.h"

namespace upflow {
namespace {

ObjectRect Box(int32_t x, int32_t y, int32_t width, int32_t height) {
    // Value-initialised, so the fields not set here, such as pixelCount, start at zero.
    ObjectRect r{};
    r.x = x;
    r.y = y;
    r.width = width;
    r.height = height;
    return r;
}

ExclusionZone Zone(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint16_t enable = 1) {
    return ExclusionZone{enable, x1, y1, x2, y2, 0};
}

struct ZoneCase {
    const char* what;
    ObjectRect box;
    ExclusionZone zone;
    bool removed;
};

// A box is held when x >= x1, y >= y1, x + width <= x2 and y + height <= y2 + 2. In the first case
// the right edge is 10 + 30 = 40 and the bottom is 20 + 40 = 60 = 58 + 2, so each limit is met
// exactly; the next four cases break one limit by a single pixel. The 0xFFFF case also needs y2 +
// 2 computed wider than 16 bits, since a wrapped value of 1 would not hold a bottom of 127.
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
        // The other entries stay zero and therefore disabled, so this zone alone decides the
        // outcome.
        zones[3] = c.zone;
        ObjectRect boxes[1] = {c.box};
        // Agreement with ZoneHoldsBox shows that the zone test sees the box before it is lifted:
        // in the first case a lift from y 20 to 15 would put it above y1 and keep it.
        EXPECT_EQ(AdjustDetections(boxes, 1, zones), c.removed ? 0 : 1) << c.what;
    }
}

TEST(ZoneTest, EveryZoneIsTriedNotOnlyTheFirst) {
    ExclusionZone zones[UPFLOW_ZONE_COUNT];
    for (int z = 0; z < UPFLOW_ZONE_COUNT; ++z) {
        zones[z] = Zone(static_cast<uint16_t>(300 + z), 0, 310, 10);  // hold nothing below
    }
    // Holds the first box, which spans x 10 to 30 and y 110 to 140, but not the second, which
    // starts at x 150.
    zones[7] = Zone(0, 100, 100, 200);
    ObjectRect boxes[2] = {Box(10, 110, 20, 30), Box(150, 110, 20, 30)};
    ASSERT_EQ(AdjustDetections(boxes, 2, zones), 1);
    EXPECT_EQ(boxes[0].x, 150);
}

struct AdjustCase {
    ObjectRect in;
    ObjectRect out;
};

// The top rises by up to 5 rows, stopping at row 0, and the height grows by the same amount so the
// bottom stays put: y 3, height 50 becomes y 0, height 53. Height is then capped at 127 from the
// new top, so y 100, height 125 gives 95 and 130, cut to 127.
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
        // AdjustDetections edits boxes in place, so it works on a copy of the const table entry.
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
    // Marks the box that moves from index 2 to index 1 once its neighbour is removed.
    boxes[2].pixelCount = 333;
    ASSERT_EQ(AdjustDetections(boxes, 4, zones), 2);
    EXPECT_EQ(boxes[0].x, 200);
    EXPECT_EQ(boxes[0].y, 45);
    EXPECT_EQ(boxes[1].x, 300);
    EXPECT_EQ(boxes[1].y, 55);
    EXPECT_EQ(boxes[1].pixelCount, 333) << "records move whole";
    EXPECT_EQ(AdjustDetections(boxes, 0, zones), 0);
}

// A whole pipeline on frames built for the case.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitPipeline(context);
        std::memset(&results, 0, sizeof results);
        std::memset(zones, 0, sizeof zones);
    }

    // Fixes the hold time at 10, the sensitivity at 8 and the clear mask at 0; only the frame, the
    // zones and the optional trace vary.
    void Run(const std::vector<uint8_t>& frame, FrameTrace* trace = nullptr) {
        ProcessFrame(frame.data(), context, &results, 10, 8, zones, 0, trace);
    }

    static std::vector<uint8_t> Blank(uint8_t value = 50) {
        return std::vector<uint8_t>(kFramePixels, value);
    }

    // Does no clipping: the rectangle must lie inside the frame, or memset writes into the next
    // row or past the buffer.
    static void Block(std::vector<uint8_t>& frame, int x, int y, int w, int h, uint8_t value) {
        for (int r = y; r < y + h; ++r) {
            std::memset(&frame[r * kFrameWidth + x], value, static_cast<size_t>(w));
        }
    }

    static inline PipelineContext context;
    ResultBlock results;
    ExclusionZone zones[UPFLOW_ZONE_COUNT];
};

TEST_F(DriverTest, FirstFrameFindsNothingAndBecomesThePreviousFrame) {
    std::vector<uint8_t> frame = Blank();
    Block(frame, 100, 50, 40, 40, 200);
    const std::vector<uint8_t> original = frame;
    FrameTrace trace;
    Run(frame, &trace);
    EXPECT_EQ(context.detections.count, 0);
    EXPECT_EQ(trace.detectionCount, 0);
    EXPECT_EQ(results.resultCount, 0);
    EXPECT_EQ(frame, original) << "the slot's frame is never written";
    EXPECT_EQ(0, std::memcmp(context.previous.data, frame.data(), kFramePixels));
}

TEST_F(DriverTest, OnlySixteenRankedBoxesGoOn) {
    Run(Blank());
    std::vector<uint8_t> frame = Blank();
    // 20 separate 14 x 14 blocks in rows where 10 pixels are enough.
    for (int i = 0; i < 20; ++i) {
        // Blocks start 45 columns and 40 rows apart, so dilation by one pixel cannot join them
        // into fewer boxes.
        Block(frame, 10 + (i % 10) * 45, 10 + (i / 10) * 40, 14, 14, 220);
    }
    FrameTrace trace;
    Run(frame, &trace);
    // The cut from 20 to 16 shows up here already, before zones and box adjustment play a part.
    EXPECT_EQ(context.blobFilter.blobCount, kMaxDetections);
    EXPECT_EQ(context.detections.count, kMaxDetections);
    EXPECT_EQ(trace.detectionCount, kMaxDetections);
    for (int i = 0; i < trace.detectionCount; ++i) {
        // 14 x 14 block, dilated by one: 16 x 16, then lifted by 5 rows.
        EXPECT_EQ(trace.detections[i].width, 16);
        EXPECT_EQ(trace.detections[i].height, 21);
    }
    // The traced mask is the dilated one, before extraction cleared it.
    EXPECT_EQ(trace.motionMask[(10 + 7) * kFrameWidth + 10 + 7], 255);
    EXPECT_EQ(trace.motionMask[5 * kFrameWidth + 5], 0);
}

TEST_F(DriverTest, ZonesRemoveBoxesAndTheFlowFieldIsClearedEveryFrame) {
    Run(Blank());
    std::vector<uint8_t> frame = Blank();
    Block(frame, 100, 100, 30, 40, 220);
    Block(frame, 300, 100, 30, 40, 220);
    zones[5] = Zone(90, 90, 140, 150);  // holds the left block's box (99, 99, 32, 42)
    // NaN compares unequal to everything, so any sampled element left uncleared fails the zero
    // checks below. It is written after the first frame, so the second has to do the clearing.
    std::fill_n(context.flow.data, kFrameHeight * kFlowStep, std::numeric_limits<float>::quiet_NaN());
    FrameTrace trace;
    Run(frame, &trace);
    ASSERT_EQ(trace.detectionCount, 1);
    EXPECT_EQ(trace.detections[0].x, 299);
    EXPECT_EQ(trace.detections[0].y, 94);
    EXPECT_EQ(trace.detections[0].height, 47);
    // Outside the remaining box the field reads zero flow, not what was there.
    for (int y = 0; y < kFrameHeight; ++y) {
        // Each row is visited but only every seventh column. The removed left box lies in the
        // checked area, so it must not have received flow either.
        for (int x = 0; x < kFrameWidth; x += 7) {
            const ObjectRect& b = trace.detections[0];
            if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) {
                continue;
            }
            ASSERT_EQ(context.flow.data[y * kFlowStep + 2 * x], 0.0f) << x << "," << y;
            ASSERT_EQ(context.flow.data[y * kFlowStep + 2 * x + 1], 0.0f) << x << "," << y;
        }
    }
}

// Any frame content and any zones, changing every frame: nothing may crash or
// read out of bounds (the sanitizer build runs this too).
TEST_F(DriverTest, SurvivesArbitraryFramesAndZones) {
    // A fixed seed gives the generator the same sequence on every run.
    std::mt19937 random(12345);
    std::vector<uint8_t> frame(kFramePixels);
    for (int f = 0; f < 12; ++f) {
        // Every third frame is pure noise; the others are a flat background with 30
        // overlapping-at-will rectangles, which yield larger connected areas.
        if (f % 3 == 2) {
            for (uint8_t& p : frame) p = static_cast<uint8_t>(random());
        } else {
            std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(random()));
            for (int b = 0; b < 30; ++b) {
                const int w = 1 + static_cast<int>(random() % 200);
                const int h = 1 + static_cast<int>(random() % 200);
                // With sizes of at most 200, both moduli stay positive and the rectangle ends
                // inside the frame, as Block requires.
                Block(frame, static_cast<int>(random() % (kFrameWidth - w)),
                      static_cast<int>(random() % (kFrameHeight - h)), w, h,
                      static_cast<uint8_t>(random()));
            }
        }
        for (ExclusionZone& z : zones) {
            // Enable takes 0, 1 or 2, covering disabled and non-zero values other than 1. Corners
            // are raw 16-bit values, so they may be reversed or far outside the frame.
            z = ExclusionZone{static_cast<uint16_t>(random() % 3), static_cast<uint16_t>(random()),
                              static_cast<uint16_t>(random()), static_cast<uint16_t>(random()),
                              static_cast<uint16_t>(random()), static_cast<uint16_t>(random())};
        }
        ProcessFrame(frame.data(), context, &results, static_cast<uint8_t>(random()),
                     static_cast<uint8_t>(random()), zones, static_cast<uint8_t>(random()));
        ASSERT_GE(results.resultCount, 0);
        ASSERT_LE(results.resultCount, UPFLOW_RESULT_CAPACITY);
        ASSERT_LE(context.detections.count, kMaxDetections);
    }
}

}  // namespace
}  // namespace upflow
