#include "watch/result_observer.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "exchange/exchange_segment.h"
#include "exchange/frame_producer.h"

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

// Frames for the pixel tests: every byte of frame n holds one grey value,
// written top half first, so a copy that caught a rewrite shows two values.
uint8_t FrameValue(int64_t n) { return static_cast<uint8_t>(n * 53 + 17); }
bool Whole(const std::vector<uint8_t>& copy) {
    return std::all_of(copy.begin(), copy.end(), [&](uint8_t v) { return v == copy[0]; });
}

// Waits for `done` with a generous limit; false when it never came.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Pause(100'000);
    }
    return true;
}

// The pixel side: a consumer that keeps the progress word as upflowd does
// (count, then the 2), and may be held before each take or told to start
// anew; a writer of either kind, marking (the producer of src/exchange, as
// upflow-feed runs it) or writing while the byte reads free; either may be
// held in the middle of a chosen frame.
class PixelTest : public ObserverTest {
protected:
    void TearDown() override {
        release_ = true;
        takes_ = kUnlimited;
        ObserverTest::TearDown();
    }

    static constexpr int64_t kUnlimited = int64_t{1} << 40;

    void StartConsumer(long processNanoseconds, long restNanoseconds) {
        started_ = false;
        consumer_ = std::thread([this, processNanoseconds, restNanoseconds] {
            int32_t k = BeginConsumerGeneration(exchange_);
            Progress progress = LoadProgress(exchange_);
            started_ = true;
            while (!stop_) {
                if (restart_.exchange(false)) {
                    k = BeginConsumerGeneration(exchange_);
                    progress = LoadProgress(exchange_);
                    restarted_ = true;
                }
                if (takes_ <= 0 || !TakeSlot(exchange_, k)) {
                    Pause(50'000);
                    continue;
                }
                --takes_;
                Put(exchange_->resultBlock.resultCount, exchange_->frames[k][0] % 10);
                Pause(processNanoseconds);
                k = (k + 1) % UPFLOW_SLOT_COUNT;
                progress.slot = k;
                progress.count = (progress.count + 1) & kProgressCountMask;
                StoreProgressWord(exchange_, PackProgress(progress));
                StoreSlotState(exchange_, (k + UPFLOW_SLOT_COUNT - 1) % UPFLOW_SLOT_COUNT, kSlotFree);
                Pause(restNanoseconds);
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return started_.load(); }));
    }

    // Writes frame n into `frame`: the top half, a pause (or a hold, when n is
    // the held frame, until released), the bottom half.
    void Write(uint8_t* frame, int64_t n, long pauseNanoseconds) {
        constexpr size_t kHalf = UPFLOW_FRAME_BYTES / 2;
        std::memset(frame, FrameValue(n), kHalf);
        if (n == heldFrame_) {
            heldAt_ = static_cast<int32_t>((frame - exchange_->frames[0]) / UPFLOW_FRAME_BYTES);
            WaitUntil([&] { return release_.load(); });
        } else if (pauseNanoseconds > 0) {
            Pause(pauseNanoseconds);
        }
        std::memset(frame + kHalf, FrameValue(n), kHalf);
    }

    void StartWriter(bool marking, int64_t frames, long pauseNanoseconds) {
        producer_ = std::thread([this, marking, frames, pauseNanoseconds] {
            if (!marking) {
                // Frame n into slot n mod 6 as soon as the slot reads free.
                for (int64_t n = 0; n < frames && !stop_; ++n) {
                    const int32_t slot = static_cast<int32_t>(n % UPFLOW_SLOT_COUNT);
                    while (!stop_ && LoadSlotState(exchange_, slot) != kSlotFree) {
                        Pause(20'000);
                    }
                    Write(exchange_->frames[slot], n, pauseNanoseconds);
                    StoreSlotState(exchange_, slot, kSlotReady);
                }
                produced_ = true;
                return;
            }
            struct Context {
                PixelTest* test;
                long pause;
            } context{this, pauseNanoseconds};
            ProducerHooks hooks;
            hooks.fill = [](uint8_t* frame, int64_t n, void* user) {
                auto* c = static_cast<Context*>(user);
                c->test->Write(frame, n, c->pause);
            };
            hooks.stop = [](void* user) { return static_cast<Context*>(user)->test->stop_.load(); };
            hooks.user = &context;
            ProducerSession session;
            ProducerRun run;
            if (JoinExchange(session, exchange_, hooks, std::chrono::seconds(60)) == ProducerEnd::kDone) {
                producerEnd_ = ProduceFrames(session, frames, UPFLOW_SLOT_COUNT, hooks, std::chrono::seconds(60), run);
            }
            LeaveExchange(session);
            produced_ = true;
        });
    }

    std::atomic<int64_t> takes_{kUnlimited};
    std::atomic<bool> restart_{false};
    std::atomic<bool> restarted_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> produced_{false};
    std::atomic<bool> release_{false};
    std::atomic<int32_t> heldAt_{-1};
    int64_t heldFrame_ = -1;
    ProducerEnd producerEnd_ = ProducerEnd::kNoProgress;
};

TEST_F(PixelTest, AWriterHeldInTheMiddleOfAFrameIsSeenByItsMark) {
    // Six frames wait ready, upflowd finishes frame 0 in slot 0, the watch
    // reports it, and the writer starts frame 6 in slot 0 and stops half way.
    // A copy of slot 0 now catches the rewrite every time: a marking writer
    // shows it (or a start-up's new generation shows it), one that writes
    // while the byte reads free passes both copies with two halves.
    struct Case {
        const char* what;
        bool marking;
        bool restartWhileHeld;
        bool copied;  // what ReadFramePixels answers
    } const kCases[] = {
        {"a marking writer", true, false, false},
        {"a marking writer whose mark a start-up freed", true, true, false},
        {"a writer that does not mark", false, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        stop_ = false;
        ResetSlotStates(exchange_);
        StoreProgressWord(exchange_, 0);
        StoreProducerAck(exchange_, 0);
        takes_ = 0;
        release_ = false;
        heldAt_ = -1;
        heldFrame_ = UPFLOW_SLOT_COUNT;
        restarted_ = false;
        produced_ = false;
        ResultObserver observer(view_);
        StartConsumer(0, 0);
        StartWriter(c.marking, 12, 0);
        ASSERT_TRUE(WaitUntil([&] {
            bool ready = true;
            for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
                ready = ready && LoadSlotState(exchange_, k) == kSlotReady;
            }
            return ready;
        }));
        takes_ = 1;
        ObservedFrame seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        ASSERT_TRUE(observer.Next(seen, [&] { return std::chrono::steady_clock::now() > deadline; }));
        EXPECT_EQ(seen.frame, 0);
        ASSERT_EQ(seen.slot, 0);
        ASSERT_TRUE(WaitUntil([&] { return heldAt_.load() == 0; }));
        if (c.restartWhileHeld) {
            restart_ = true;
            ASSERT_TRUE(WaitUntil([&] { return restarted_.load(); }));
            ASSERT_EQ(LoadSlotState(exchange_, 0), kSlotFree);
        }
        std::vector<uint8_t> copy(UPFLOW_FRAME_BYTES);
        const bool copied = observer.ReadFramePixels(seen.slot, copy.data());
        EXPECT_EQ(copied, c.copied);
        if (copied) {
            EXPECT_FALSE(Whole(copy)) << "the held writer's halves should differ";
        }
        release_ = true;
        takes_ = kUnlimited;
        if (c.marking) {
            producer_.join();
            EXPECT_EQ(producerEnd_, ProducerEnd::kDone);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return produced_.load() && LoadProgress(exchange_).count == 12; }));
            producer_.join();
        }
        stop_ = true;
        consumer_.join();
    }
}

TEST_F(PixelTest, FramesCopiedAfterTheHandBackAreWholeOrDropped) {
    // Free running, six frames ahead: every freed slot is rewritten at once,
    // with or without a pause between the halves, while the watch copies
    // the frame it just reported. A marking writer's frames are whole or
    // dropped under any scheduling; for one that does not mark, torn frames
    // are the risk the contract leaves, measured and printed here.
    struct Case {
        bool marking;
        long writerPause;  // ns between the halves
    } const kCases[] = {{true, 0}, {true, 20'000}, {false, 0}, {false, 20'000}};
    constexpr int64_t kFrames = 300;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << (c.marking ? "marking" : "not marking") << " writer, pause "
                                        << c.writerPause << " ns");
        stop_ = false;
        ResetSlotStates(exchange_);
        StoreProgressWord(exchange_, 0);
        StoreProducerAck(exchange_, 0);
        produced_ = false;
        heldFrame_ = -1;
        ObserverSettings settings;
        settings.poll = std::chrono::microseconds(200);
        ResultObserver observer(view_, settings);
        StartConsumer(1'000'000, 2'000'000);  // processing, then a rest as upflowd's sleep between looks
        StartWriter(c.marking, kFrames, c.writerPause);
        std::vector<uint8_t> copy(UPFLOW_FRAME_BYTES);
        int64_t shown = 0, dropped = 0, mixed = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        const auto finished = [&] {
            return (produced_ && CountsBetween(0, LoadProgress(exchange_).count) == kFrames) ||
                   std::chrono::steady_clock::now() > deadline;
        };
        ObservedFrame seen;
        while (observer.Next(seen, finished)) {
            if (!observer.ReadFramePixels(seen.slot, copy.data())) {
                ++dropped;
                continue;
            }
            ++shown;
            mixed += Whole(copy) ? 0 : 1;
        }
        stop_ = true;
        producer_.join();
        consumer_.join();
        std::printf("%s writer, pause %ld ns: %lld frames seen, %lld shown, %lld dropped, %lld mixed\n",
                    c.marking ? "marking" : "unmarked", c.writerPause,
                    static_cast<long long>(observer.finishedFrames()), static_cast<long long>(shown),
                    static_cast<long long>(dropped), static_cast<long long>(mixed));
        EXPECT_EQ(CountsBetween(0, LoadProgress(exchange_).count), static_cast<uint32_t>(kFrames));
        EXPECT_GT(shown, 0);
        if (c.marking) {
            EXPECT_EQ(mixed, 0);
        }
    }
}

}  // namespace
}  // namespace upflow::tools
