#include "watch/result_observer.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "exchange/exchange_segment.h"

namespace upflow::tools {
namespace {

void Pause(long nanoseconds) {
    timespec t{0, nanoseconds};
    nanosleep(&t, nullptr);
}

// A private segment with a stand-in consumer that follows upflowd's side of the
// slot protocol: it serves the slots strictly in turn, and for frame n (the
// producer's tag in the first byte of the frame and the second) publishes
// n % 10 + 1 records that all say n, writing the count first and then the
// records one word at a time with a pause after each record, so that a read
// overlapping the write sees a mixed list. The observer reads through a
// second, read-only mapping.
class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        id_ = shmget(IPC_PRIVATE, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | 0600);
        ASSERT_GE(id_, 0);
        exchange_ = MapFrameExchange(id_);
        ASSERT_NE(exchange_, nullptr);
        ResetSlotStates(exchange_);
        void* readOnly = shmat(id_, nullptr, SHM_RDONLY);
        ASSERT_NE(readOnly, reinterpret_cast<void*>(-1));
        view_ = static_cast<const FrameExchange*>(readOnly);
    }
    void TearDown() override {
        stop_ = true;
        for (std::thread* t : {&consumer_, &producer_}) {
            if (t->joinable()) {
                t->join();
            }
        }
        shmdt(view_);
        shmdt(exchange_);
        shmctl(id_, IPC_RMID, nullptr);
    }

    static void Put(int32_t& field, int32_t value) {
        std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
    }

    void StartConsumer(long pollNanoseconds, long writePauseNanoseconds) {
        consumer_ = std::thread([this, pollNanoseconds, writePauseNanoseconds] {
            int32_t k = 0;
            while (!stop_) {
                if (LoadSlotState(exchange_, k) != kSlotReady) {
                    Pause(pollNanoseconds);
                    continue;
                }
                StoreSlotState(exchange_, k, kSlotBusy);
                const int32_t tag = exchange_->frames[k][0] | (exchange_->frames[k][1] << 8);
                ResultBlock& block = exchange_->resultBlock;
                Put(block.resultCount, tag % 10 + 1);
                for (int32_t i = 0; i <= tag % 10; ++i) {
                    Put(block.results[i].x, tag);
                    Put(block.results[i].y, tag);
                    Put(block.results[i].width, tag);
                    Put(block.results[i].height, tag);
                    if (writePauseNanoseconds > 0) {
                        Pause(writePauseNanoseconds);
                    }
                }
                StoreSlotState(exchange_, k, kSlotFree);
                k = (k + 1) % UPFLOW_SLOT_COUNT;
            }
        });
    }

    void Offer(int32_t slot, int32_t tag) {
        exchange_->frames[slot][0] = static_cast<uint8_t>(tag & 0xFF);
        exchange_->frames[slot][1] = static_cast<uint8_t>(tag >> 8);
        StoreSlotState(exchange_, slot, kSlotReady);
    }

    // The tag a list says, or -1 when its records disagree with each other or
    // with the count: a list mixed from two frames.
    static int32_t ListTag(const ResultBlock& block) {
        const int32_t tag = block.results[0].x;
        if (block.resultCount != tag % 10 + 1) {
            return -1;
        }
        for (int32_t i = 0; i < block.resultCount; ++i) {
            const ObjectRect& r = block.results[i];
            if (r.x != tag || r.y != tag || r.width != tag || r.height != tag) {
                return -1;
            }
        }
        return tag;
    }

    int id_ = -1;
    FrameExchange* exchange_ = nullptr;
    const FrameExchange* view_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread consumer_;
    std::thread producer_;
};

TEST_F(ObserverTest, ReportsEveryFrameOfALockstepProducerInOrder) {
    // The producer hands over the next frame only once the observer has
    // reported the last one, so nothing can be missed however slow this
    // machine is; what is checked is that every hand-back is seen once, in
    // order, with its own list, whether the ready and busy states were caught
    // or the frame went through between two looks (the consumer polls as
    // often as upflowd does, so a frame is sometimes taken at once).
    constexpr int32_t kFrames = 40;
    std::atomic<int32_t> reported{-1};
    ResultObserver observer(view_);  // looking before the first frame comes
    StartConsumer(UPFLOW_POLL_MICROSECONDS * 1000L, 0);
    producer_ = std::thread([&] {
        for (int32_t n = 0; n < kFrames && !stop_; ++n) {
            const int32_t slot = n % UPFLOW_SLOT_COUNT;
            while (!stop_ && LoadSlotState(exchange_, slot) != kSlotFree) {
                Pause(50'000);
            }
            Offer(slot, n);
            while (!stop_ && reported.load() < n) {
                Pause(50'000);
            }
        }
    });
    ObservedFrame seen;
    int32_t slotsKnown = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int32_t n = 0; n < kFrames; ++n) {
        ASSERT_TRUE(observer.Next(seen, [&] { return std::chrono::steady_clock::now() > deadline; }))
            << "frame " << n << " never reported";
        EXPECT_EQ(seen.frame, n);
        EXPECT_EQ(seen.missed, 0);
        if (seen.slot >= 0) {  // unknown until a hand-back was seen as such
            EXPECT_EQ(seen.slot, n % UPFLOW_SLOT_COUNT);
            ++slotsKnown;
        }
        EXPECT_EQ(ListTag(seen.results), n);
        reported = n;
    }
    EXPECT_EQ(observer.finishedFrames(), kFrames);
    EXPECT_EQ(observer.missedFrames(), 0);
    EXPECT_GT(slotsKnown, 0);
}

TEST_F(ObserverTest, NeverReportsAMixedListWhenFramesComeFasterThanItLooks) {
    // A producer that keeps every free slot filled and a consumer that writes
    // each list slowly: most lists are overwritten before a poll comes round,
    // and reads often overlap a write. Whatever is reported must be one
    // frame's whole list, newer than the one before, and the frame count can
    // only fall short of the truth (a lap of six frames between two looks
    // cannot be seen), never run ahead of it.
    constexpr int32_t kFrames = 400;
    ObserverSettings settings;
    settings.poll = std::chrono::microseconds(300);
    ResultObserver observer(view_, settings);
    StartConsumer(50'000, 5'000);
    producer_ = std::thread([&] {
        for (int32_t n = 0; n < kFrames && !stop_; ++n) {
            const int32_t slot = n % UPFLOW_SLOT_COUNT;
            while (!stop_ && LoadSlotState(exchange_, slot) != kSlotFree) {
                Pause(20'000);
            }
            Offer(slot, n);
            Pause(n % 4 == 0 ? 2'000'000 : 0);  // now and then a gap in which the list stands
        }
    });
    ObservedFrame seen;
    int32_t lastTag = -1;
    int64_t lastFrame = -1;
    int32_t reports = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (lastTag < kFrames - 1 && observer.Next(seen, [&] {
        return std::chrono::steady_clock::now() > deadline;
    })) {
        const int32_t tag = ListTag(seen.results);
        ASSERT_GE(tag, 0) << "a mixed list at frame " << seen.frame;
        EXPECT_GT(tag, lastTag);
        EXPECT_EQ(seen.frame, lastFrame + seen.missed + 1);
        EXPECT_LE(seen.frame, tag);
        lastTag = tag;
        lastFrame = seen.frame;
        ++reports;
    }
    EXPECT_EQ(lastTag, kFrames - 1) << "the last list was never read";
    RecordProperty("reports", reports);
}

// One look at the segment: Next() with a stop that lets it poll once.
bool LookOnce(ResultObserver& observer, ObservedFrame& seen) {
    int asked = 0;
    return observer.Next(seen, [&asked] { return asked++ > 0; });
}

TEST_F(ObserverTest, ARestartOfTheConsumerIsNotTakenForHandBacks) {
    // A capture process that follows restarts has marked the two spare state
    // bytes; a starting upflowd frees every slot, byte 6 first and byte 7
    // last, and waits on slot 0 again. Stepped by hand, one look at a time.
    exchange_->slotState[UPFLOW_RESTART_BYTE] = UPFLOW_PRODUCER_MARK;
    exchange_->slotState[UPFLOW_STARTED_BYTE] = UPFLOW_PRODUCER_MARK;
    ResultObserver observer(view_);
    ObservedFrame seen;
    auto process = [&](int32_t slot, int32_t tag) {
        StoreSlotState(exchange_, slot, kSlotBusy);
        exchange_->resultBlock.resultCount = tag % 10 + 1;
        for (int32_t i = 0; i <= tag % 10; ++i) {
            exchange_->resultBlock.results[i] = ObjectRect{tag, tag, tag, tag, {0, 0}, 0, 0.0f};
        }
    };
    StoreSlotState(exchange_, 0, kSlotReady);
    EXPECT_FALSE(LookOnce(observer, seen));
    process(0, 0);
    EXPECT_FALSE(LookOnce(observer, seen));  // busy: nothing to read yet
    StoreSlotState(exchange_, 0, kSlotFree);
    ASSERT_TRUE(LookOnce(observer, seen));
    EXPECT_EQ(seen.frame, 0);
    EXPECT_EQ(seen.slot, 0);

    StoreSlotState(exchange_, 1, kSlotReady);
    EXPECT_FALSE(LookOnce(observer, seen));
    // upflowd dies and a new one starts: the ready frame in slot 1 is dropped.
    for (int32_t k : {UPFLOW_RESTART_BYTE, 0, 1, 2, 3, 4, 5, UPFLOW_STARTED_BYTE}) {
        StoreSlotState(exchange_, k, kSlotFree);
    }
    EXPECT_FALSE(LookOnce(observer, seen)) << "reported frame " << seen.frame;
    exchange_->slotState[UPFLOW_RESTART_BYTE] = UPFLOW_PRODUCER_MARK;
    exchange_->slotState[UPFLOW_STARTED_BYTE] = UPFLOW_PRODUCER_MARK;
    StoreSlotState(exchange_, 0, kSlotReady);
    EXPECT_FALSE(LookOnce(observer, seen));
    process(0, 7);
    StoreSlotState(exchange_, 0, kSlotFree);
    ASSERT_TRUE(LookOnce(observer, seen));
    EXPECT_EQ(seen.frame, 1);
    EXPECT_EQ(seen.missed, 0);
    EXPECT_EQ(seen.slot, 0);
    EXPECT_EQ(ListTag(seen.results), 7);
    EXPECT_EQ(observer.restarts(), 1);
}

TEST_F(ObserverTest, FramesCopiedAfterTheHandBackAreWholeOrDropped) {
    // A capture side that rewrites a slot as soon as it is free writes pixels
    // while the state byte still reads free. Its frames have two halves of one
    // grey value, written top half first: a copy that caught a rewrite shows
    // halves that differ. One frame ahead, a freed slot waits five frames for
    // its rewrite; six ahead, every freed slot is rewritten at once.
    // Six ahead, a writer that pauses between the halves for longer than the
    // two copies take (or is preempted there) can leave both copies agreeing
    // on a mixed frame: that is the risk the contract leaves, measured and
    // printed here, not asserted away.
    struct Case {
        int32_t ahead;
        int32_t frames;
        long writerPause;  // ns between the halves
        bool mixedAllowed;
    } const kCases[] = {{1, 300, 0, false}, {1, 300, 20'000, false}, {6, 600, 0, true}, {6, 600, 20'000, true}};
    constexpr size_t kHalf = UPFLOW_FRAME_BYTES / 2;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.ahead << " frames ahead, writer pause " << c.writerPause << " ns");
        ResetSlotStates(exchange_);
        std::atomic<bool> done{false};
        std::atomic<bool> produced{false};
        std::thread consumer([&] {
            for (int32_t k = 0; !done;) {
                if (LoadSlotState(exchange_, k) != kSlotReady) {
                    Pause(100'000);
                    continue;
                }
                StoreSlotState(exchange_, k, kSlotBusy);
                Put(exchange_->resultBlock.resultCount, exchange_->frames[k][0] % 10);
                Pause(1'000'000);  // the frame's processing
                StoreSlotState(exchange_, k, kSlotFree);
                k = (k + 1) % UPFLOW_SLOT_COUNT;
                Pause(2'000'000);  // as upflowd's sleep between looks, scaled down
            }
        });
        std::thread producer([&] {
            for (int32_t n = 0; n < c.frames && !done; ++n) {
                const int32_t slot = n % UPFLOW_SLOT_COUNT;
                const int32_t before = (slot + UPFLOW_SLOT_COUNT - 1) % UPFLOW_SLOT_COUNT;
                while (!done && (LoadSlotState(exchange_, slot) != kSlotFree ||
                                 (c.ahead == 1 && n > 0 && LoadSlotState(exchange_, before) == kSlotReady))) {
                    Pause(20'000);
                }
                const auto value = static_cast<uint8_t>(n * 53 + 17);
                uint8_t* frame = exchange_->frames[slot];
                for (size_t row = 0; row < kHalf; row += UPFLOW_FRAME_WIDTH) {
                    std::atomic_ref<uint8_t>(frame[row]).store(value, std::memory_order_relaxed);
                    std::memset(frame + row + 1, value, UPFLOW_FRAME_WIDTH - 1);
                }
                if (c.writerPause > 0) {
                    Pause(c.writerPause);
                }
                std::memset(frame + kHalf, value, kHalf);
                StoreSlotState(exchange_, slot, kSlotReady);
            }
            produced = true;
        });
        ObserverSettings settings;
        settings.poll = std::chrono::microseconds(200);
        ResultObserver observer(view_, settings);
        std::vector<uint8_t> copy(UPFLOW_FRAME_BYTES);
        int64_t shown = 0, dropped = 0, mixed = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        ObservedFrame seen;
        // Until every frame went through (the observer may count fewer: whole
        // laps between two looks go unseen), or the generous limit.
        const auto finished = [&] {
            bool idle = produced.load();
            for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
                idle = idle && LoadSlotState(exchange_, k) == kSlotFree;
            }
            return idle || std::chrono::steady_clock::now() > deadline;
        };
        while (observer.Next(seen, finished)) {
            if (!observer.ReadFramePixels(seen.slot, copy.data())) {
                ++dropped;
                continue;
            }
            ++shown;
            const bool whole = std::all_of(copy.begin(), copy.end(), [&](uint8_t v) { return v == copy[0]; });
            mixed += whole ? 0 : 1;
        }
        done = true;
        producer.join();
        consumer.join();
        std::printf("capture side %d frames ahead, writer pause %ld ns: %lld frames seen, %lld shown, %lld "
                    "dropped, %lld mixed\n",
                    c.ahead, c.writerPause, static_cast<long long>(observer.finishedFrames()), static_cast<long long>(shown),
                    static_cast<long long>(dropped), static_cast<long long>(mixed));
        EXPECT_GT(shown, 0);
        if (!c.mixedAllowed) {
            EXPECT_EQ(mixed, 0);
        }
    }
}

}  // namespace
}  // namespace upflow::tools
