#include "feed/exchange_producer.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "run/tool_error.h"
#include "exchange/exchange_segment.h"

namespace upflow::tools {
namespace {

// A private segment and a stand-in consumer that follows upflowd's slot
// protocol: it waits on its slot, polling every 20 ms, marks it busy,
// "processes" it by publishing one record that names the frame and the slot,
// and hands it back.
class ProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        id_ = shmget(IPC_PRIVATE, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | 0600);
        ASSERT_GE(id_, 0);
        exchange_ = MapFrameExchange(id_);
        ASSERT_NE(exchange_, nullptr);
        ResetSlotStates(exchange_);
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

    void StartConsumer(int32_t firstSlot) {
        consumer_ = std::thread([this, firstSlot] {
            int32_t k = firstSlot;
            while (!stop_) {
                if (LoadSlotState(exchange_, k) != kSlotReady) {
                    usleep(20000);
                    continue;
                }
                StoreSlotState(exchange_, k, kSlotBusy);
                ObjectRect r{};
                r.x = exchange_->frames[k][0];  // the frame's tag
                r.y = k;
                r.width = exchange_->holdSeconds;
                r.height = exchange_->zones[0].x2;
                exchange_->resultBlock.results[0] = r;
                exchange_->resultBlock.resultCount = 1;
                taken_.push_back(k);
                StoreSlotState(exchange_, k, kSlotFree);
                k = (k + 1) % UPFLOW_SLOT_COUNT;
            }
        });
    }

    int id_ = -1;
    FrameExchange* exchange_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread consumer_;
    std::vector<int32_t> taken_;  // written by the consumer, read after join
};

TEST_F(ProducerTest, FindsTheSlotTheConsumerWaitsOnAndStaysInLockstep) {
    // A consumer that kept its index from an earlier producer: it waits on slot 4.
    StartConsumer(4);
    ProducerSettings settings;
    settings.holdSeconds = 42;
    settings.zones[0] = ExclusionZone{1, 0, 0, 77, 10, 0};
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
    stop_ = true;
    consumer_.join();
    // Every slot went through the consumer once per frame, in order, and the
    // probe left nothing ready behind.
    ASSERT_EQ(taken_.size(), 9u);
    for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
        EXPECT_EQ(LoadSlotState(exchange_, k), kSlotFree) << k;
    }
}

TEST_F(ProducerTest, WithdrawsAStaleReadyFrameAndServesTheWaitingSlot) {
    // A frame a dead producer marked ready in slot 0, while the consumer waits on 2.
    StoreSlotState(exchange_, 0, kSlotReady);
    StartConsumer(2);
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
        EXPECT_EQ(LoadSlotState(exchange_, k), kSlotFree) << "offer left in slot " << k;
    }
}

}  // namespace
}  // namespace upflow::tools
