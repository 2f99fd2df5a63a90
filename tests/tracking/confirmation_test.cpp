#include "tracking/confirmation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tracking_fixtures.h"

namespace upflow {
namespace {

using testing_tracking::Box;
using testing_tracking::FreshState;
using testing_tracking::SameRecord;

using Frame = std::vector<ObjectRect>;

// Puts six frames of candidates, oldest first, into the ring as the frames
// before and including the current one (the slot at writeIndex).
void LoadHistory(TrackingState& state, const std::vector<Frame>& frames, int32_t writeIndex) {
    ASSERT_EQ(frames.size(), static_cast<size_t>(kHistorySlots));
    state.history.writeIndex = writeIndex;
    for (int32_t age = 0; age < kHistorySlots; ++age) {
        HistorySlot& slot = state.history.slots[(writeIndex + 1 + age) % kHistorySlots];
        const Frame& frame = frames[age];
        ASSERT_LE(frame.size(), static_cast<size_t>(kListCapacity));
        slot.count = static_cast<int32_t>(frame.size());
        for (int32_t m = 0; m < slot.count; ++m) {
            slot.candidates[m] = frame[m];
        }
    }
}

std::vector<int32_t> ConfirmedTags(const TrackingState& state) {
    std::vector<int32_t> tags;
    for (int32_t k = 0; k < state.confirmed.count; ++k) {
        tags.push_back(state.confirmed.objects[k].pixelCount);
    }
    return tags;
}

// Ten boxes that neither meet each other nor those of another group.
Frame Group(int32_t row, int32_t firstTag) {
    Frame frame;
    for (int32_t i = 0; i < 10; ++i) {
        frame.push_back(Box(45 * i, row, 40, 20, firstTag + i));
    }
    return frame;
}

TEST(ConfirmationTest, EmptyHistoryConfirmsNothing) {
    TrackingState state = FreshState();
    // Records beyond a slot's count are stale and must not be looked at.
    for (HistorySlot& slot : state.history.slots) {
        for (ObjectRect& record : slot.candidates) {
            record = Box(10, 10, 20, 20, 1);
        }
        slot.count = 0;
    }
    state.confirmed.count = 5;
    state.confirmCount = 3;

    ConfirmCandidates(state);

    EXPECT_EQ(state.confirmed.count, 0);
}

struct HistoryCase {
    const char* name;
    std::vector<Frame> frames;  // F - 5 .. F
    int32_t confirmCount;
    std::vector<int32_t> confirmed;  // tags, in order
};

void PrintTo(const HistoryCase& c, std::ostream* out) { *out << c.name; }

const ObjectRect kA = Box(100, 100, 10, 10);

ObjectRect Tagged(ObjectRect box, int32_t tag) {
    return Box(box.x, box.y, box.width, box.height, tag);
}

const HistoryCase kHistoryCases[] = {
    {"three frames in a row, level 4",
     {{}, {}, {}, {Tagged(kA, 3)}, {Tagged(kA, 4)}, {Tagged(kA, 5)}}, 4, {5}},
    {"three frames in a row, level 5", {{}, {}, {}, {Tagged(kA, 3)}, {Tagged(kA, 4)}, {Tagged(kA, 5)}}, 5, {}},
    {"four frames, level 5",
     {{}, {}, {Tagged(kA, 2)}, {Tagged(kA, 3)}, {Tagged(kA, 4)}, {Tagged(kA, 5)}}, 5, {5}},
    {"one new frame is never enough", {{}, {}, {}, {}, {}, {Tagged(kA, 5)}}, 3, {}},
    {"one missed frame is bridged, level 3", {{}, {}, {}, {Tagged(kA, 3)}, {}, {Tagged(kA, 5)}}, 3, {5}},
    {"one missed frame is bridged, level 4", {{}, {}, {}, {Tagged(kA, 3)}, {}, {Tagged(kA, 5)}}, 4, {}},
    {"two missed frames retire the chain, level 3",
     {{Tagged(kA, 0)}, {Tagged(kA, 1)}, {}, {}, {Tagged(kA, 4)}, {Tagged(kA, 5)}}, 3, {1, 5}},
    {"two missed frames retire the chain, level 4",
     {{Tagged(kA, 0)}, {Tagged(kA, 1)}, {}, {}, {Tagged(kA, 4)}, {Tagged(kA, 5)}}, 4, {}},
    // 4 pixels a frame: each box overlaps the previous one enough, the third
    // not the first, so the chain must compare with its newest record.
    {"a chain follows its newest record",
     {{}, {}, {}, {Box(0, 0, 10, 10, 3)}, {Box(4, 0, 10, 10, 4)}, {Box(8, 0, 10, 10, 5)}}, 4, {5}},
    {"factor 3 holds: 100 < 3 x 50", {{}, {}, {}, {}, {Box(0, 0, 10, 10, 4)}, {Box(5, 0, 10, 10, 5)}}, 3, {5}},
    {"factor 3 fails: 100 < 3 x 30", {{}, {}, {}, {}, {Box(0, 0, 10, 10, 4)}, {Box(7, 0, 10, 10, 5)}}, 3, {}},
    {"factor 3 at equality: 300 < 3 x 100",
     {{}, {}, {}, {}, {Box(0, 0, 30, 10, 4)}, {Box(20, 0, 30, 10, 5)}}, 3, {}},
    {"touching boxes never join", {{}, {}, {}, {}, {Box(0, 0, 10, 10, 4)}, {Box(10, 0, 10, 10, 5)}}, 3, {}},
    // Chain 0 (seen twice) and chain 1 (seen once) both overlap the new box;
    // only if the earlier chain takes it does a chain reach three frames.
    {"the earlier chain chooses first",
     {{}, {}, {}, {Box(0, 0, 10, 10, 3)}, {Box(0, 0, 10, 10, 4), Box(2, 0, 10, 10, 14)},
      {Box(1, 0, 10, 10, 5)}},
     4, {5}},
    // Both candidates overlap the chain; the first one joins although the
    // second overlaps it better, and the second starts a chain of its own.
    {"the first fitting candidate joins, not the best",
     {{}, {}, {}, {Box(0, 0, 10, 10, 3)}, {Box(0, 0, 10, 10, 4)},
      {Box(5, 0, 10, 10, 5), Box(0, 0, 10, 10, 15)}},
     4, {5}},
    {"output follows the chains, not the last slot's order",
     {{}, {}, {}, {}, {Box(0, 0, 10, 10, 4), Box(100, 0, 10, 10, 14)},
      {Box(100, 0, 10, 10, 15), Box(0, 0, 10, 10, 5)}},
     3, {5, 15}},
    {"seeded chains come before newer ones",
     {{Box(0, 0, 10, 10, 0)}, {Box(200, 0, 10, 10, 11), Box(0, 0, 10, 10, 1)}, {},
      {Box(200, 0, 10, 10, 13)}, {}, {}},
     3, {1, 13}},
    {"at most ten confirmed",
     {{}, {}, Group(0, 100), Group(50, 200), Group(0, 300), Group(50, 400)}, 3,
     {300, 301, 302, 303, 304, 305, 306, 307, 308, 309}},
};

class ConfirmationHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

// Every case runs with the current frame in each of the six slots, so the
// ring must be read from the slot after the write index.
TEST_P(ConfirmationHistoryTest, ConfirmsChainsSeenOftenEnough) {
    const HistoryCase& c = GetParam();
    for (int32_t writeIndex = 0; writeIndex < kHistorySlots; ++writeIndex) {
        TrackingState state = FreshState();
        state.confirmCount = c.confirmCount;
        LoadHistory(state, c.frames, writeIndex);

        ConfirmCandidates(state);

        EXPECT_EQ(ConfirmedTags(state), c.confirmed) << "write index " << writeIndex;
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, ConfirmationHistoryTest, ::testing::ValuesIn(kHistoryCases),
                         [](const ::testing::TestParamInfo<HistoryCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 const char ch = *p;
                                 const bool keep = (ch >= 'a' && ch <= 'z') ||
                                                   (ch >= 'A' && ch <= 'Z') ||
                                                   (ch >= '0' && ch <= '9');
                                 name += keep ? ch : '_';
                             }
                             return name;
                         });

// Twenty chains fill the work list: the nineteen of the first two frames
// and c0. c1 is dropped with the list full, so only c0's chain goes on.
TEST(ConfirmationTest, WorkListHoldsTwentyChains) {
    Frame nine = Group(50, 200);
    nine.pop_back();
    const ObjectRect c0 = Box(0, 150, 20, 20, 50);
    const ObjectRect c1 = Box(100, 150, 20, 20, 60);
    TrackingState state = FreshState();
    state.confirmCount = 3;
    LoadHistory(state,
                {{}, {}, Group(0, 100), nine, {c0, c1}, {Tagged(c0, 51), Tagged(c1, 61)}}, 2);

    ConfirmCandidates(state);

    EXPECT_EQ(state.work.count, kWorkCapacity);
    EXPECT_EQ(ConfirmedTags(state), std::vector<int32_t>{51});
}

TEST(ConfirmationTest, ConfirmedRecordIsTheWholeNewestCandidate) {
    const ObjectRect newest = Box(102, 98, 11, 12, 77);
    TrackingState state = FreshState();
    state.confirmCount = 4;
    LoadHistory(state, {{}, {}, {}, {Tagged(kA, 1)}, {Tagged(kA, 2)}, {newest}}, 0);

    ConfirmCandidates(state);

    ASSERT_EQ(state.confirmed.count, 1);
    EXPECT_TRUE(SameRecord(state.confirmed.objects[0], newest));
}

}  // namespace
}  // namespace upflow
