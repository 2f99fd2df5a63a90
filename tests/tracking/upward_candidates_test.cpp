#include "tracking/upward_candidates.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "tracking_fixtures.h"

namespace upflow {
namespace {

using testing_tracking::Box;
using testing_tracking::FlowPlane;
using testing_tracking::FreshState;
using testing_tracking::SameRecord;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float Below(float value) { return std::nextafter(value, -kInf); }

class UpwardCandidatesTest : public ::testing::Test {
protected:
    // True when the one box becomes this frame's candidate.
    bool Qualifies(const ObjectRect& box, uint8_t sensitivity) {
        CollectUpwardCandidates(state, flow.View(), &box, 1, sensitivity);
        const HistorySlot& slot = state.history.slots[state.history.writeIndex];
        EXPECT_LE(slot.count, 1);
        return slot.count == 1;
    }

    TrackingState state = FreshState();
    FlowPlane flow;
};

// With the centre row equal to the speed divisor the rise bound is exactly
// 0.8 x (2 + (confirmCount - 4) / 2), so each row shows both halves of the
// mapping: a wrong divisor moves the bound, a wrong level shifts it by 0.4.
TEST_F(UpwardCandidatesTest, SensitivityBandsSetLevelAndSpeedDivisor) {
    struct Case {
        uint8_t sensitivity;
        int32_t confirmCount;
        int32_t speedDivisor;
    } kCases[] = {
        {0, 5, 60},    {2, 5, 100},   {4, 5, 140},   {5, 4, 40},    {8, 4, 100},
        {10, 4, 140},  {11, 3, 60},   {13, 3, 100},  {15, 3, 140},  {16, 4, 100},
        {200, 4, 100}, {255, 4, 100},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "sensitivity " << int{c.sensitivity});
        const ObjectRect box = Box(100, c.speedDivisor - 20, 30, 40);
        ASSERT_EQ(CentreRow(box), c.speedDivisor);
        const float bound = c.confirmCount == 3 ? -1.2f : (c.confirmCount == 4 ? -1.6f : -2.0f);

        flow.Fill(box, 0.0f, bound);
        EXPECT_FALSE(Qualifies(box, c.sensitivity));
        EXPECT_EQ(state.confirmCount, c.confirmCount);
        flow.Fill(box, 0.0f, Below(bound));
        EXPECT_TRUE(Qualifies(box, c.sensitivity));
    }
}

// Both bounds are probed at the exact value (does not count) and one step
// inside it (counts). The values follow the detector's rounding points: the
// quotient and the +1 in single precision, the level shift and the 0.8 scale
// in double, each rounded back to single.
TEST_F(UpwardCandidatesTest, BoundsAreExactAndStrict) {
    struct Case {
        uint8_t sensitivity;
        ObjectRect box;
        float riseThreshold;
        float driftLimit;
    } kCases[] = {
        {8, Box(50, 100, 20, 40), -1.76f, 0x1.b6db6ep-1f},    // 120 / 140
        {200, Box(50, 100, 20, 40), -1.76f, 0x1.b6db6ep-1f},
        {0, Box(50, 100, 20, 40), -2.8f, 0x1.b6db6ep-1f},
        {15, Box(0, 200, 30, 60), -0x1.b6db6cp+0f, 0x1.a4924ap+0f},  // 230 / 140
        // Each row below moves by one step if one rounding point is skipped or
        // taken in the other precision: the 0.8 scale in single,
        {8, Box(50, 10, 20, 10), -0x1.d70a3cp-1f, 0x1.b6db6ep-4f},
        // r kept in double for the scale,
        {0, Box(50, 26, 20, 20), -0x1.ae147ap+0f, 0x1.075076p-2f},
        // q + 1 taken in double.
        {15, Box(50, 0, 20, 8), -0x1.b1017ap-2f, 0x1.d41d42p-6f},
    };
    struct Probe {
        float dx;
        float dy;
        bool counts;
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "sensitivity " << int{c.sensitivity} << " y "
                                          << c.box.y);
        const float rise = c.riseThreshold;
        const float drift = c.driftLimit;
        const float inside = std::nextafter(drift, 0.0f);
        const Probe probes[] = {
            {0.0f, rise, false},      {0.0f, Below(rise), true},
            {drift, -50.0f, false},   {-drift, -50.0f, false},
            {inside, -50.0f, true},   {-inside, -50.0f, true},
        };
        for (const Probe& p : probes) {
            flow.Fill(c.box, p.dx, p.dy);
            EXPECT_EQ(Qualifies(c.box, c.sensitivity), p.counts) << "dx " << p.dx << " dy " << p.dy;
        }
    }
}

TEST_F(UpwardCandidatesTest, NeedsMoreThanFiftyRisingPixels) {
    const ObjectRect box = Box(50, 100, 20, 40);  // upper half: 20 x 20 pixels
    struct Case {
        int32_t rising;
        bool qualifies;
    } kCases[] = {{0, false}, {50, false}, {51, true}, {400, true}};
    for (const Case& c : kCases) {
        flow.FillAll(0.0f, 0.0f);
        for (int32_t i = 0; i < c.rising; ++i) {
            flow.Set(50 + i % 20, 100 + i / 20, 0.0f, -3.0f);
        }
        EXPECT_EQ(Qualifies(box, 8), c.qualifies) << c.rising << " rising pixels";
    }
}

TEST_F(UpwardCandidatesTest, OnlyTheUpperHalfIsExamined) {
    // Odd height: centre row 120, so rows 100 .. 119; row 120 and below do not count.
    const ObjectRect box = Box(50, 100, 20, 41);
    flow.FillAll(0.0f, -3.0f);
    flow.Fill(50, 100, 20, 20, 0.0f, 0.0f);
    EXPECT_FALSE(Qualifies(box, 8));

    flow.FillAll(0.0f, 0.0f);
    flow.Fill(50, 100, 20, 20, 0.0f, -3.0f);
    EXPECT_TRUE(Qualifies(box, 8));
}

TEST_F(UpwardCandidatesTest, NaNNeverCounts) {
    const ObjectRect box = Box(50, 100, 20, 40);
    struct Case {
        float dx;
        float dy;
        bool qualifies;
    } kCases[] = {
        {0.0f, kNaN, false},
        {kNaN, -3.0f, false},
        {0.0f, -kInf, true},
    };
    for (const Case& c : kCases) {
        flow.Fill(box, c.dx, c.dy);
        EXPECT_EQ(Qualifies(box, 8), c.qualifies) << "dx " << c.dx << " dy " << c.dy;
    }
}

TEST_F(UpwardCandidatesTest, BoxWithoutUpperHalfNeverQualifies) {
    flow.FillAll(0.0f, -20.0f);
    const ObjectRect kBoxes[] = {
        Box(50, 100, 20, 1), Box(50, 100, 20, 0), Box(50, 100, 0, 40), Box(0, 0, 300, 1),
    };
    for (const ObjectRect& box : kBoxes) {
        EXPECT_FALSE(Qualifies(box, 8)) << "width " << box.width << " height " << box.height;
    }
}

TEST_F(UpwardCandidatesTest, ZeroFlowNeverQualifies) {
    const ObjectRect kBoxes[] = {Box(0, 0, 120, 127), Box(360, 145, 120, 127)};
    for (int32_t s = 0; s <= 255; ++s) {
        for (const ObjectRect& box : kBoxes) {
            EXPECT_FALSE(Qualifies(box, static_cast<uint8_t>(s))) << "sensitivity " << s;
        }
    }
}

TEST_F(UpwardCandidatesTest, EveryFrameTakesTheNextSlotEvenWithoutDetections) {
    state.history.writeIndex = 5;
    for (int32_t k = 0; k < kHistorySlots; ++k) {
        state.history.slots[k].count = 7;
    }
    const ObjectRect unused = Box(0, 0, 10, 10);

    CollectUpwardCandidates(state, flow.View(), &unused, 0, 12);
    EXPECT_EQ(state.history.writeIndex, 0);
    EXPECT_EQ(state.history.slots[0].count, 0);
    EXPECT_EQ(state.confirmCount, 3);

    CollectUpwardCandidates(state, flow.View(), nullptr, -1, 0);
    EXPECT_EQ(state.history.writeIndex, 1);
    EXPECT_EQ(state.history.slots[1].count, 0);
    EXPECT_EQ(state.confirmCount, 5);

    for (int32_t k = 2; k < kHistorySlots; ++k) {
        EXPECT_EQ(state.history.slots[k].count, 7) << "slot " << k;
    }
}

TEST_F(UpwardCandidatesTest, FirstFrameAfterStartUpWritesSlotOne) {
    CollectUpwardCandidates(state, flow.View(), nullptr, 0, 8);
    EXPECT_EQ(state.history.writeIndex, 1);
}

TEST_F(UpwardCandidatesTest, KeepsTheFirstTenQualifyingBoxesInListOrder) {
    flow.FillAll(0.0f, -20.0f);
    std::vector<ObjectRect> detections;
    std::vector<ObjectRect> qualifying;
    for (int32_t i = 0; i < 12; ++i) {
        const ObjectRect good = Box(40 * i, 50, 30, 40, 100 + i);
        detections.push_back(good);
        qualifying.push_back(good);
        detections.push_back(Box(40 * i, 150, 30, 1, 200 + i));  // no upper half
    }

    CollectUpwardCandidates(state, flow.View(), detections.data(),
                            static_cast<int32_t>(detections.size()), 8);

    const HistorySlot& slot = state.history.slots[state.history.writeIndex];
    ASSERT_EQ(slot.count, kListCapacity);
    for (int32_t k = 0; k < kListCapacity; ++k) {
        EXPECT_TRUE(SameRecord(slot.candidates[k], qualifying[k])) << "candidate " << k;
    }
}

// Boxes from the pipeline always lie in the frame; any other box is cut to
// the frame and only its pixels inside are examined.
TEST_F(UpwardCandidatesTest, BoxesOutsideTheFrameCountOnlyPixelsInside) {
    flow.FillAll(0.0f, -10.0f);
    struct Case {
        ObjectRect box;
        bool qualifies;
    } kCases[] = {
        {Box(470, 100, 40, 40), true},     // 10 columns x 20 rows inside
        {Box(478, 100, 40, 40), false},    // 2 x 20 = 40 pixels inside
        {Box(0, -20, 3, 74), true},        // centre row 17: 3 x 17 = 51
        {Box(0, -20, 3, 72), false},       // centre row 16: 3 x 16 = 48
        {Box(-1000, -1000, 3000, 3000), true},
        {Box(500, 300, 40, 40), false},
        {Box(INT32_MAX - 1, INT32_MAX - 1, INT32_MAX, INT32_MAX), false},
        {Box(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Qualifies(c.box, 8), c.qualifies)
            << "box (" << c.box.x << "," << c.box.y << "," << c.box.width << ","
            << c.box.height << ")";
    }
}

}  // namespace
}  // namespace upflow
