#include "feed/exchange_producer.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/tool_error.h"
#include "exchange/exchange_segment.h"
#include "exchange/frame_loop.h"

namespace upflow::tools {
namespace {

// A private segment and upflowd's own frame loop as the consumer, with a
// stand-in for the pipeline that publishes one record naming the frame (its
// first byte), the slot, and the parameters it was given.
FrameExchange* gExchange = nullptr;

void PublishTag(const uint8_t* frame, PipelineContext&, ResultBlock* results, uint8_t holdSeconds, uint8_t,
                const ExclusionZone* zones, uint8_t) {
    ObjectRect r{};
    r.x = frame[0];
    r.y = static_cast<int32_t>((frame - gExchange->frames[0]) / UPFLOW_FRAME_BYTES);
    r.width = holdSeconds;
    r.height = zones[0].x2;
    results->results[0] = r;
    results->resultCount = 1;
}

class ProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        id_ = shmget(IPC_PRIVATE, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | 0600);
        ASSERT_GE(id_, 0);
        exchange_ = MapFrameExchange(id_);
        ASSERT_NE(exchange_, nullptr);
        gExchange = exchange_;
    }
    void TearDown() override {
        stop_ = true;
        if (consumer_.joinable()) {
            consumer_.join();
        }
        if (exchange_ != nullptr) {
            shmdt(exchange_);
        }
        shmctl(id_, IPC_RMID, nullptr);
    }

    // Starts the consumer and waits for its start-up. `resumeAt` >= 0 makes
    // it one that an earlier producer left waiting on that slot.
    void StartConsumer(int32_t resumeAt) {
        if (resumeAt >= 0) {
            Progress earlier;
            earlier.generation = 7;
            earlier.slot = resumeAt;
            earlier.count = 1234;
            StoreProgressWord(exchange_, PackProgress(earlier));
            StoreProducerAck(exchange_, 7);
        }
        const uint8_t before = LoadProgress(exchange_).generation;
        consumer_ = std::thread([this] {
            static PipelineContext context;
            LoopControl control;
            control.stop = [](void* user) { return static_cast<std::atomic<bool>*>(user)->load(); };
            control.user = &stop_;
            control.process = PublishTag;
            RunFrameLoop(context, exchange_, control);
        });
        while (LoadProgress(exchange_).generation == before || !IsServingGeneration(LoadProgress(exchange_).generation) ||
               LoadSlotState(exchange_, UPFLOW_STARTED_BYTE) != kSlotFree) {
            usleep(1000);
        }
    }

    int id_ = -1;
    FrameExchange* exchange_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread consumer_;
};

TEST_F(ProducerTest, FindsTheSlotTheConsumerWaitsOnAndStaysInLockstep) {
    // A consumer that kept its index from an earlier producer: it waits on slot 4.
    StartConsumer(4);
    ProducerSettings settings;
    settings.parameters.holdSeconds = 42;
    settings.parameters.zones[0] = ExclusionZone{1, 0, 0, 77, 10, 0};
    ExchangeProducer producer(exchange_, settings);
    std::vector<uint8_t> frame(UPFLOW_FRAME_BYTES);
    for (int32_t i = 0; i < 9; ++i) {
        frame[0] = static_cast<uint8_t>(100 + i);
        ResultBlock results{};
        producer.Exchange(frame.data(), i, results);
        ASSERT_EQ(results.resultCount, 1);
        // Each frame's results are that frame's, with the parameters it was sent with.
        EXPECT_EQ(results.results[0].x, 100 + i);
        EXPECT_EQ(results.results[0].y, (4 + i) % UPFLOW_SLOT_COUNT);
        EXPECT_EQ(results.results[0].width, 42);
        EXPECT_EQ(results.results[0].height, 77);
    }
    // Nine frames counted, from where the earlier producer left the count,
    // and nothing left ready behind.
    EXPECT_EQ(LoadProgress(exchange_).count, 1234u + 9u);
    EXPECT_EQ(LoadProgress(exchange_).slot, (4 + 9) % UPFLOW_SLOT_COUNT);
    for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
        EXPECT_EQ(LoadSlotState(exchange_, k), kSlotFree) << k;
    }
}

TEST_F(ProducerTest, WithdrawsAStaleReadyFrameAndServesTheWaitingSlot) {
    // A frame a dead producer marked ready in slot 0, while the consumer waits on 2.
    StartConsumer(2);
    StoreSlotState(exchange_, 0, kSlotReady);
    ExchangeProducer producer(exchange_, ProducerSettings{});
    std::vector<uint8_t> frame(UPFLOW_FRAME_BYTES, 9);
    ResultBlock results{};
    producer.Exchange(frame.data(), 0, results);
    EXPECT_EQ(results.results[0].y, 2);
    EXPECT_EQ(producer.nextSlot(), 3);
}

TEST_F(ProducerTest, GivesUpWithTheTimeoutStatusWhenNobodyTakesTheFrame) {
    ProducerSettings settings;
    settings.timeout = std::chrono::milliseconds(300);
    ExchangeProducer producer(exchange_, settings);
    std::vector<uint8_t> frame(UPFLOW_FRAME_BYTES);
    ResultBlock results{};
    try {
        producer.Exchange(frame.data(), 0, results);
        FAIL() << "no consumer, yet the frame was exchanged";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.status(), kExitTimeout);
        EXPECT_NE(std::string(e.what()).find("no consumer took frame 0 within 300 ms"), std::string::npos)
            << e.what();
    }
    for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
        EXPECT_NE(LoadSlotState(exchange_, k), kSlotReady) << "offer left in slot " << k;
    }
}

}  // namespace
}  // namespace upflow::tools
