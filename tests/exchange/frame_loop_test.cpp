// The slot protocol, driven by a capture-side peer (this test) against the
// real frame loop running in a second process on a private segment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "exchange/exchange_segment.h"
#include "testing/private_exchange.h"

namespace upflow {
namespace {

using testing::ConsumerMode;
using testing::ConsumerProcess;
using testing::FillFrame;
using testing::PrivateExchange;
using testing::WaitFor;

// Long enough for the consumer to poll a slot several times (it polls every 20 ms).
void LetConsumerPoll() { usleep(150 * 1000); }

TEST(FrameLoop, StartupResetsStateBytesAndDropsFramesMarkedBefore) {
    PrivateExchange segment;
    ASSERT_NE(segment.exchange, nullptr);
    FrameExchange* fx = segment.exchange;
    const uint8_t before[8] = {1, 1, 0, 5, 1, 255, 1, 9};
    std::memcpy(fx->slotState, before, sizeof before);

    ConsumerProcess consumer(segment.id, ConsumerMode::kRecord);
    ASSERT_TRUE(consumer.WaitStarted(fx));
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(LoadSlotState(fx, k), kSlotFree) << "state byte " << k;
    }
    LetConsumerPoll();
    EXPECT_EQ(consumer.control->framesStarted.load(), 0);
    EXPECT_EQ(consumer.Stop(), 0);
}

TEST(FrameLoop, ServesSlotsStrictlyInOrder) {
    PrivateExchange segment;
    ASSERT_NE(segment.exchange, nullptr);
    FrameExchange* fx = segment.exchange;
    ConsumerProcess consumer(segment.id, ConsumerMode::kRecord);
    ASSERT_TRUE(consumer.WaitStarted(fx));

    // Slots 1 and 3 are ready while slot 0 is not: nothing is served.
    FillFrame(fx, 1, 11);
    FillFrame(fx, 3, 33);
    LetConsumerPoll();
    EXPECT_EQ(consumer.control->framesStarted.load(), 0);
    EXPECT_EQ(LoadSlotState(fx, 1), kSlotReady);

    // Slot 0 ready: 0 and 1 are served; 3 waits for 2.
    FillFrame(fx, 0, 100);
    ASSERT_TRUE(WaitFor([&] { return consumer.control->framesDone.load() == 2; }));
    LetConsumerPoll();
    EXPECT_EQ(consumer.control->framesStarted.load(), 2);
    EXPECT_EQ(LoadSlotState(fx, 3), kSlotReady);

    FillFrame(fx, 2, 22);
    FillFrame(fx, 4, 44);
    FillFrame(fx, 5, 55);
    ASSERT_TRUE(WaitFor([&] { return consumer.control->framesDone.load() == 6; }));
    // After slot 5 the loop wraps to slot 0.
    FillFrame(fx, 0, 101);
    ASSERT_TRUE(WaitFor([&] { return consumer.control->framesDone.load() == 7; }));

    const int32_t slots[] = {0, 1, 2, 3, 4, 5, 0};
    const uint8_t firsts[] = {100, 11, 22, 33, 44, 55, 101};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(consumer.control->records[i].slot, slots[i]) << "frame " << i;
        EXPECT_EQ(consumer.control->records[i].firstByte, firsts[i]) << "frame " << i;
    }
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(LoadSlotState(fx, k), kSlotFree) << "slot " << k;
    }
}

TEST(FrameLoop, OnlyOneMeansReady) {
    PrivateExchange segment;
    ASSERT_NE(segment.exchange, nullptr);
    FrameExchange* fx = segment.exchange;
    ConsumerProcess consumer(segment.id, ConsumerMode::kRecord);
    ASSERT_TRUE(consumer.WaitStarted(fx));

    for (const uint8_t state : {uint8_t{0}, uint8_t{2}, uint8_t{3}, uint8_t{5}, uint8_t{255}}) {
        StoreSlotState(fx, 0, state);
        LetConsumerPoll();
        EXPECT_EQ(consumer.control->framesStarted.load(), 0) << "state " << int{state};
        EXPECT_EQ(LoadSlotState(fx, 0), state) << "the consumer must leave it alone";
    }
    StoreSlotState(fx, 0, kSlotReady);
    EXPECT_TRUE(WaitFor([&] { return consumer.control->framesDone.load() == 1; }));
}

TEST(FrameLoop, SlotCyclesReadyBusyFreeAndParametersAreTakenWithTheSlot) {
    PrivateExchange segment;
    ASSERT_NE(segment.exchange, nullptr);
    FrameExchange* fx = segment.exchange;
    ConsumerProcess consumer(segment.id, ConsumerMode::kRecordAndHold);
    ASSERT_TRUE(consumer.WaitStarted(fx));

    fx->holdSeconds = 7;
    fx->sensitivity = 8;
    fx->clearMask = 0x03;
    FillFrame(fx, 0, 1);
    ASSERT_TRUE(WaitFor([&] { return consumer.control->framesStarted.load() == 1; }));
    EXPECT_EQ(LoadSlotState(fx, 0), kSlotBusy);

    // The producer changes the parameters while the frame is processed: they
    // reach the next frame, not this one.
    fx->holdSeconds = 9;
    fx->sensitivity = 15;
    fx->clearMask = 0x80;
    LetConsumerPoll();
    EXPECT_EQ(LoadSlotState(fx, 0), kSlotBusy);
    consumer.control->framesReleased.store(1);
    ASSERT_TRUE(WaitFor([&] { return LoadSlotState(fx, 0) == kSlotFree; }));

    FillFrame(fx, 1, 2);
    consumer.control->framesReleased.store(2);
    ASSERT_TRUE(WaitFor([&] { return consumer.control->framesDone.load() == 2; }));

    const testing::FrameRecord& first = consumer.control->records[0];
    EXPECT_EQ(first.holdSeconds, 7);
    EXPECT_EQ(first.sensitivity, 8);
    EXPECT_EQ(first.clearMask, 0x03);
    const testing::FrameRecord& second = consumer.control->records[1];
    EXPECT_EQ(second.holdSeconds, 9);
    EXPECT_EQ(second.sensitivity, 15);
    EXPECT_EQ(second.clearMask, 0x80);
}

TEST(FrameLoop, ExistingSegmentKeepsEverythingButTheStateBytes) {
    PrivateExchange segment;
    ASSERT_NE(segment.exchange, nullptr);
    FrameExchange* fx = segment.exchange;
    // A segment left by an earlier run: every byte but the state bytes patterned.
    auto* bytes = reinterpret_cast<uint8_t*>(fx);
    for (size_t i = 0; i < sizeof(FrameExchange); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::memset(fx->slotState, 9, sizeof fx->slotState);
    std::vector<uint8_t> expected(bytes, bytes + sizeof(FrameExchange));
    std::memset(expected.data(), kSlotFree, UPFLOW_STATE_BYTES);
    // The progress word alone moves on: the next generation, the count kept,
    // and the slot kept too, as a producer that follows the word is marked
    // present (a non-zero acknowledgement byte).
    ASSERT_NE(fx->producerAck, 0);
    Progress before = UnpackProgress(fx->progress);
    ASSERT_LT(before.slot, kSlotCount);
    Progress after = before;
    after.generation = GenerationAfterStart(before.generation);
    const uint32_t word = PackProgress(after);
    std::memcpy(expected.data() + offsetof(FrameExchange, progress), &word, sizeof word);

    ConsumerProcess consumer(segment.id, ConsumerMode::kPipeline);
    ASSERT_TRUE(consumer.WaitStarted(fx));
    LetConsumerPoll();
    EXPECT_EQ(0, std::memcmp(expected.data(), bytes, expected.size()))
        << "frames, parameters, zones and results must survive a restart";
}

TEST(FrameLoop, FreshSegmentStartsEmpty) {
    PrivateExchange segment;
    ASSERT_NE(segment.exchange, nullptr);
    const FrameExchange* fx = segment.exchange;
    EXPECT_EQ(fx->resultBlock.resultCount, 0);
    EXPECT_EQ(fx->holdSeconds, 0);
    EXPECT_EQ(fx->sensitivity, 0);
    EXPECT_EQ(fx->clearMask, 0);
    for (const ExclusionZone& zone : fx->zones) {
        EXPECT_EQ(zone.enable, 0);
    }
}

TEST(FrameLoop, PipelinePublishesBeforeHandingTheSlotBack) {
    PrivateExchange segment;
    ASSERT_NE(segment.exchange, nullptr);
    FrameExchange* fx = segment.exchange;
    fx->resultBlock.resultCount = 77;  // stale value from "an earlier run"
    ConsumerProcess consumer(segment.id, ConsumerMode::kPipeline);
    ASSERT_TRUE(consumer.WaitStarted(fx));

    FillFrame(fx, 0, 40);
    ASSERT_TRUE(WaitFor([&] { return LoadSlotState(fx, 0) == kSlotFree; }));
    // Nothing is tracked yet, and the count says so as soon as the slot is free.
    EXPECT_EQ(fx->resultBlock.resultCount, 0);
    EXPECT_EQ(fx->frames[0][0], 40) << "the slot's frame is never written";
}

}  // namespace
}  // namespace upflow
