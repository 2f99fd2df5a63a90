/*
 * Runs ProcessFrame on synthetic grey frames and checks the detections, the trace, the result
 * block and the state left in the pipeline context. The context carries the previous frame from
 * one call to the next, so a test that wants motion first runs a blank frame and then one with
 * blocks drawn on it; the blocks are what changed. The tests share one context, and SetUp has to
 * initialise it again before each of them. The last test expects no exact values and only bounds
 * the counts under random input.
 */
#include "pipeline/frame_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pipeline/pipeline.h"

namespace upflow {
namespace {

// The leading 1 sets the entry apart from the all-zero ones SetUp leaves, which remove no box in
// these tests.
ExclusionZone Zone(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
    return ExclusionZone{1, x1, y1, x2, y2, 0};
}

// A whole pipeline on frames built for the case.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitPipeline(context);
        std::memset(&results, 0, sizeof results);
        std::memset(zones, 0, sizeof zones);
    }

    // Each call also advances the context, so the order of Run calls within a test decides which
    // frame is compared with which.
    void Run(const std::vector<uint8_t>& frame, FrameTrace* trace = nullptr) {
        ProcessFrame(frame.data(), context, &results, 10, 8, zones, 0, trace);
    }

    static std::vector<uint8_t> Blank(uint8_t value = 50) {
        return std::vector<uint8_t>(kFramePixels, value);
    }

    // Nothing is clipped: the block must lie inside the frame. One that is too wide would spill
    // into the next row, and one that is too low would write past the vector.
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
        // Columns start 45 apart and rows 40 apart, which leaves gaps of 31 and 26 pixels, so
        // dilating by one cannot join two blocks. The last column starts at 415 and ends at 428,
        // inside the frame.
        Block(frame, 10 + (i % 10) * 45, 10 + (i / 10) * 40, 14, 14, 220);
    }
    FrameTrace trace;
    Run(frame, &trace);
    EXPECT_EQ(context.blobFilter.blobCount, kMaxDetections);
    EXPECT_EQ(context.detections.count, kMaxDetections);
    EXPECT_EQ(trace.detectionCount, kMaxDetections);
    for (int i = 0; i < trace.detectionCount; ++i) {
        // 14 x 14 block, dilated by one: 16 x 16, then lifted by 5 rows.
        EXPECT_EQ(trace.detections[i].width, 16);
        // A block at row 10 dilates to rows 9 to 24; moving the top up to row 4 with the bottom
        // kept gives 21.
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
    // NaN compares unequal to everything, so an entry the frame leaves uncleared fails the zero
    // checks below.
    std::fill_n(context.flow.data, kFrameHeight * kFlowStep, std::numeric_limits<float>::quiet_NaN());
    FrameTrace trace;
    Run(frame, &trace);
    ASSERT_EQ(trace.detectionCount, 1);
    EXPECT_EQ(trace.detections[0].x, 299);
    // The block's top row 100 becomes 99 by dilation and 94 by the lift; the height is 40 + 2 + 5
    // = 47.
    EXPECT_EQ(trace.detections[0].y, 94);
    EXPECT_EQ(trace.detections[0].height, 47);
    // Outside the remaining box the field reads zero flow, not what was there.
    for (int y = 0; y < kFrameHeight; ++y) {
        // Every seventh column is enough to notice a row that was not cleared. Each pixel holds
        // two floats, hence the 2 * x.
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
    std::mt19937 random(12345);
    std::vector<uint8_t> frame(kFramePixels);
    for (int f = 0; f < 12; ++f) {
        // Frames 2, 5, 8 and 11 are pure noise; the others are a flat grey with 30 overlapping
        // blocks of up to 200 x 200.
        if (f % 3 == 2) {
            for (uint8_t& p : frame) p = static_cast<uint8_t>(random());
        } else {
            std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(random()));
            for (int b = 0; b < 30; ++b) {
                const int w = 1 + static_cast<int>(random() % 200);
                const int h = 1 + static_cast<int>(random() % 200);
                // The modulus keeps x + w below the frame width and y + h below its height, as
                // Block requires.
                Block(frame, static_cast<int>(random() % (kFrameWidth - w)),
                      static_cast<int>(random() % (kFrameHeight - h)), w, h,
                      static_cast<uint8_t>(random()));
            }
        }
        for (ExclusionZone& z : zones) {
            // Coordinates span the full 16 bits, so corners may be reversed or lie far outside the
            // frame.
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
