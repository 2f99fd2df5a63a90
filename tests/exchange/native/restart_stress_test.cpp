// Restarts of upflowd at random moments under a running producer. Each run
// asserts that every frame was finished exactly once and in order and that
// the producer ended with success:
// - once: upflowd's own count moved by exactly the number of frames, and
//   stays there once nothing is in flight (a frame taken twice would be
//   counted twice, a frame lost would leave the producer waiting);
// - in order: the last upflowd's published list equals the list the pipeline
//   gives in process for the frames from its first one on, from a fresh start
//   as that upflowd had (a skipped, doubled or swapped frame changes it).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "exchange/exchange_segment.h"
#include "pipeline/frame_driver.h"
#include "exchange/frame_producer.h"
#include "pipeline/pipeline.h"
#include "scene/scene_generator.h"
#include "testing/private_exchange.h"
#include "testing/program_run.h"

namespace upflow {
namespace {

using testing::kEventTimeout;
using testing::ProgramPath;
using testing::ProgramRun;
using testing::WaitFor;

class RestartStress : public ::testing::Test {
public:
    void SetUp() override {
        if (!testing::EnterPrivateIpcNamespace()) {
            GTEST_SKIP() << "needs a new IPC namespace (root)";
        }
        fx_ = testing::CreateExchange();
        ASSERT_NE(fx_, nullptr);
        fx_->holdSeconds = 255;  // upflowd's wall clock cannot matter
        fx_->sensitivity = 8;
        ASSERT_TRUE(scene::BuiltinScene("rising", plan_));
        frames_.resize(static_cast<size_t>(plan_.frameCount) * UPFLOW_FRAME_BYTES);
        for (int32_t i = 0; i < plan_.frameCount; ++i) {
            scene::RenderFrame(plan_, i, Frame(i));
        }
        daemon_ = Start();
    }

    uint8_t* Frame(int64_t i) { return &frames_[static_cast<size_t>(i) * UPFLOW_FRAME_BYTES]; }

    std::unique_ptr<ProgramRun> Start() {
        const uint8_t before = LoadProgress(fx_).generation;
        auto run = std::make_unique<ProgramRun>(std::vector<std::string>{ProgramPath("upflowd")});
        EXPECT_TRUE(WaitFor([&] {
            const uint8_t now = LoadProgress(fx_).generation;
            return now != before && IsServingGeneration(now) && LoadSlotState(fx_, UPFLOW_STARTED_BYTE) == kSlotFree;
        }, kEventTimeout)) << run->Err();
        return run;
    }

    // Kills upflowd `kills` times, each once it has finished 1 to 6 more
    // frames (so that a quick producer cannot be through before the first)
    // and a random pause after that (up to `longestPause`), and starts it
    // again; records the count at the last start-up. Runs until done or until
    // `finished` says the producer is.
    void KillAtRandom(int kills, std::chrono::milliseconds longestPause, const std::atomic<bool>& finished,
                      uint32_t seed) {
        std::mt19937 random(seed);
        killerWatching_ = true;
        for (int i = 0; i < kills && !finished; ++i) {
            const uint32_t from = LoadProgress(fx_).count;
            const uint32_t frames = 1 + random() % 6;
            while (!finished && CountsBetween(from, LoadProgress(fx_).count) < frames) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (longestPause.count() * 1000 + 1)));
            if (finished) {
                break;
            }
            daemon_->Signal(SIGKILL);
            ASSERT_TRUE(daemon_->WaitExit(kEventTimeout).has_value());
            // Final: nobody else writes it. A kill that lands just after the
            // producer's last frame leaves a daemon that finishes nothing: the
            // published list is then the one before it.
            const uint32_t count = LoadProgress(fx_).count;
            if (count != countAtLastStart_) {
                countAtListStart_ = countAtLastStart_;
            }
            countAtLastStart_ = count;
            daemon_ = Start();
            kills_ += 1;
        }
    }

    // The checks of the header comment, once the producer has ended.
    void ExpectEveryFrameOnceInOrder(uint32_t countAtJoin) {
        const uint32_t frames = static_cast<uint32_t>(plan_.frameCount);
        EXPECT_EQ(CountsBetween(countAtJoin, LoadProgress(fx_).count), frames);
        // A frame taken twice would still be on its way through upflowd.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(CountsBetween(countAtJoin, LoadProgress(fx_).count), frames) << "a frame was finished twice";
        for (int32_t k = 0; k < kSlotCount; ++k) {
            EXPECT_EQ(LoadSlotState(fx_, k), kSlotFree) << "slot " << k;
        }
        const uint32_t end = LoadProgress(fx_).count;
        const uint32_t listStart = countAtLastStart_ != end ? countAtLastStart_ : countAtListStart_;
        const int64_t first = plan_.frameCount - int64_t{CountsBetween(listStart, end)};
        ASSERT_GE(first, 0);
        static PipelineContext context;
        InitPipeline(context);
        ResultBlock expected{};
        for (int64_t i = first; i < plan_.frameCount; ++i) {
            ProcessFrame(Frame(i), context, &expected, 255, 8, fx_->zones, 0);
        }
        ASSERT_EQ(fx_->resultBlock.resultCount, expected.resultCount) << "frames " << first << " on";
        EXPECT_EQ(0, std::memcmp(fx_->resultBlock.results, expected.results,
                                 sizeof(ObjectRect) * static_cast<size_t>(expected.resultCount)))
            << "frames " << first << " on";
    }

    FrameExchange* fx_ = nullptr;
    scene::SceneSpec plan_;
    std::vector<uint8_t> frames_;
    std::unique_ptr<ProgramRun> daemon_;
    uint32_t countAtLastStart_ = 0;
    uint32_t countAtListStart_ = 0;  // the start of the last daemon that finished a frame
    int kills_ = 0;
    std::atomic<bool> killerWatching_{false};  // set once the killer looks at the counts
};

TEST_F(RestartStress, UpflowdKilledAtRandomUnderOneAndSixFramesInFlight) {
    for (int32_t depth : {1, 6}) {
        SCOPED_TRACE(::testing::Message() << depth << " in flight");
        kills_ = 0;
        ProducerHooks hooks;
        // Frames from 10 on are offered only once the killer watches: on a
        // busy machine its thread may wake late, and a quick producer could
        // otherwise be through all its frames before the first kill.
        hooks.fill = [](uint8_t* slot, int64_t index, void* user) {
            RestartStress& self = *static_cast<RestartStress*>(user);
            if (index >= 10) {
                WaitFor([&] { return self.killerWatching_.load(); }, kEventTimeout);
            }
            std::memcpy(slot, self.Frame(index), UPFLOW_FRAME_BYTES);
        };
        hooks.user = this;
        ProducerSession session;
        ASSERT_EQ(JoinExchange(session, fx_, hooks, kEventTimeout), ProducerEnd::kDone);
        const uint32_t countAtJoin = session.countAtDone;
        countAtLastStart_ = countAtJoin;
        countAtListStart_ = countAtJoin;
        std::atomic<bool> finished{false};
        std::thread killer([&] { KillAtRandom(6, std::chrono::milliseconds(20), finished, 17u + depth); });
        ProducerRun run;
        const ProducerEnd end = ProduceFrames(session, plan_.frameCount, depth, hooks, kEventTimeout, run);
        finished = true;
        killer.join();
        LeaveExchange(session);
        ASSERT_EQ(end, ProducerEnd::kDone);
        EXPECT_EQ(session.done, plan_.frameCount);
        EXPECT_GE(kills_, 1) << "the producer was through before the first kill";
        ExpectEveryFrameOnceInOrder(countAtJoin);
        std::printf("[ stress ] %d in flight: %d kills, %lld offers made again\n", depth, kills_,
                    static_cast<long long>(run.framesResent));
    }
}

// upflow-feed held before every store it makes (its test hook), so that each
// window between its reading of the segment and its store is wide open while
// upflowd is killed and started again.
TEST_F(RestartStress, FeedHeldAtEveryStoreWhileUpflowdRestarts) {
    const uint32_t countAtJoin = LoadProgress(fx_).count;
    countAtLastStart_ = countAtJoin;
    countAtListStart_ = countAtJoin;
    setenv("UPFLOW_FEED_STORE_DELAY_MS", "25", 1);
    ProgramRun feed({ProgramPath("upflow-feed"), "--no-progress", "--timeout", "60", "--scene", "rising",
                     "--hold", "255", "--sensitivity", "8"});
    unsetenv("UPFLOW_FEED_STORE_DELAY_MS");
    std::atomic<bool> finished{false};
    std::thread killer([&] { KillAtRandom(5, std::chrono::milliseconds(20), finished, 99u); });
    const std::optional<int> status = feed.WaitExit(std::chrono::seconds(240));
    finished = true;
    killer.join();
    ASSERT_EQ(status, 0) << feed.Err();
    EXPECT_GE(kills_, 1);
    // The feed's own account: one line per frame, 0 .. n-1 in order.
    static const std::string key = "\"type\":\"frame\",\"frame\":";
    std::vector<int64_t> lines;
    const std::string out = feed.Out();
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size())) {
        lines.push_back(std::strtoll(out.c_str() + at + key.size(), nullptr, 10));
    }
    ASSERT_EQ(static_cast<int64_t>(lines.size()), plan_.frameCount);
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], static_cast<int64_t>(i));
    }
    ExpectEveryFrameOnceInOrder(countAtJoin);
}

// upflow-watch beside the feed while upflowd is killed and started again: its
// frame count is exactly the feed's, and a list it could not read is a
// missed frame, never a frame of its own.
TEST_F(RestartStress, WatchCountsExactlyTheFeedsFramesAcrossRestarts) {
    const std::string frames = std::to_string(plan_.frameCount);
    ProgramRun watch({ProgramPath("upflow-watch"), "--frames", frames});
    ASSERT_TRUE(WaitFor([&] { return watch.Out().find("\"type\":\"start\"") != std::string::npos; },
                        kEventTimeout)) << watch.Err();
    // Paced, so that the feed cannot be through all its frames before the
    // killer's thread gets the CPU on a busy machine.
    ProgramRun feed({ProgramPath("upflow-feed"), "--no-progress", "--timeout", "60", "--scene", "rising",
                     "--frames", frames, "--events-only", "--fps", "40"});
    std::atomic<bool> finished{false};
    std::thread killer([&] { KillAtRandom(6, std::chrono::milliseconds(20), finished, 7u); });
    const std::optional<int> fed = feed.WaitExit(std::chrono::seconds(240));
    finished = true;
    killer.join();
    ASSERT_EQ(fed, 0) << feed.Err();
    EXPECT_GE(kills_, 1);
    ASSERT_EQ(watch.WaitExit(kEventTimeout), 0) << "the watch did not count " << frames << " frames: " << watch.Out();
    // Frame lines, missed lines and the end line, from the watch's output.
    int64_t seen = 0;
    int64_t missed = 0;
    int64_t last = -1;
    int64_t endFrames = -1;
    const std::string out = watch.Out();
    for (size_t begin = 0, end; begin < out.size(); begin = end + 1) {
        end = out.find('\n', begin);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(begin, end - begin);
        auto number = [&](const std::string& key) {
            const size_t at = line.find("\"" + key + "\":");
            return at == std::string::npos ? int64_t{-1} : std::strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
        };
        if (line.find("\"type\":\"frame\"") != std::string::npos) {
            const int64_t frame = number("frame");
            EXPECT_GT(frame, last) << line;
            last = frame;
            seen += 1;
        } else if (line.find("\"type\":\"missed\"") != std::string::npos) {
            missed += number("frames");
        } else if (line.find("\"type\":\"end\"") != std::string::npos) {
            endFrames = number("frames");
        }
    }
    EXPECT_EQ(endFrames, plan_.frameCount) << out;
    EXPECT_EQ(seen + missed, plan_.frameCount) << out;
    EXPECT_EQ(last, plan_.frameCount - 1) << out;
}

// upflowd's own record of the frames it took, seen from outside: while it
// works on a slot (0) the word names that slot and the count of the frames
// it finished before, and no producer writes a busy slot, so a stamp read
// there between two equal words is the frame upflowd took as frame `count`.
// Sampled, so a frame may go unseen; what is seen is exact.
class TakeSpy {
public:
    struct Take {
        uint8_t generation;
        uint32_t count;
        uint16_t round;
        uint16_t index;
    };

    explicit TakeSpy(const FrameExchange* fx) : fx_(fx), thread_([this] { Run(); }) {}
    ~TakeSpy() {
        stop_ = true;
        thread_.join();
    }
    // The takes seen since the last call.
    std::vector<Take> Takes() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Take> takes;
        takes.swap(takes_);
        if (!takes.empty()) {
            takes_.push_back(takes.back());  // what a later sample is compared with
        }
        return takes;
    }

private:
    void Run() {
        for (; !stop_; Pause()) {
            const uint32_t word = LoadProgressWord(fx_);
            const Progress p = UnpackProgress(word);
            if (!IsServingGeneration(p.generation) || p.slot >= kSlotCount) {
                continue;
            }
            // A 0 left by a killed upflowd stands until the next start-up
            // frees it, after that start-up's word: only a 0 that followed
            // another value in this generation is a take of this upflowd's.
            if (LoadSlotState(fx_, p.slot) != kSlotBusy) {
                notBusyIn_[static_cast<size_t>(p.slot)] = p.generation;
            } else if (notBusyIn_[static_cast<size_t>(p.slot)] == p.generation) {
                const uint8_t* frame = fx_->frames[p.slot];
                uint8_t b[4];
                for (int i = 0; i < 4; ++i) {
                    b[i] = __atomic_load_n(&frame[i], __ATOMIC_RELAXED);
                }
                std::atomic_thread_fence(std::memory_order_acquire);
                if (LoadSlotState(fx_, p.slot) == kSlotBusy && LoadProgressWord(fx_) == word) {
                    const Take take{p.generation, p.count, static_cast<uint16_t>(b[0] | b[1] << 8),
                                    static_cast<uint16_t>(b[2] | b[3] << 8)};
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (takes_.empty() || takes_.back().count != take.count ||
                        takes_.back().generation != take.generation) {
                        takes_.push_back(take);
                    }
                }
            }
        }
    }

    void Pause() {
        timespec pause{0, 20'000};
        nanosleep(&pause, nullptr);
    }

    const FrameExchange* fx_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Take> takes_;
    std::array<uint8_t, kSlotCount> notBusyIn_{};  // per slot, the generation it was last seen not busy in
    std::thread thread_;
};

// What a supervisor that starts upflowd and the capture process together does
// (upflow@CAMERA.target), over and over: each round kills upflowd, ends the
// last producer (it leaves, or dies with frames in flight and its
// acknowledgement set), and starts a new upflowd and a new producer at
// random moments against each other, from whatever slot and generation the
// segment was left in. The new producer's frames carry its round and index;
// every one must be finished, exactly once (the count moves by exactly their
// number and nothing is left in a slot), and every take upflowd was seen
// making while a round's producer was joined must be that producer's frame
// its count says.
TEST_F(RestartStress, UpflowdAndANewProducerStartedTogetherAtRandomMoments) {
    const char* roundsText = std::getenv("UPFLOW_RESTART_ROUNDS");
    const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 300;
    std::mt19937 random(20270104u);
    TakeSpy spy(fx_);
    struct Round {
        uint16_t round = 0;
        int64_t frames = 0;
        int64_t dieAfter = -1;  // the producer dies once it offered frame dieAfter; -1: it leaves
        int32_t depth = 1;
        std::atomic<bool> stop{false};
        ProducerEnd joined = ProducerEnd::kNoProgress;
        ProducerEnd produced = ProducerEnd::kNoProgress;
        ProducerSession session;
        uint32_t base = 0;
    };
    auto produce = [this](Round& r) {
        ProducerHooks hooks;
        hooks.fill = [](uint8_t* slot, int64_t index, void* user) {
            const auto* round = static_cast<Round*>(user);
            std::memset(slot, static_cast<int>(index * 37 % 251), UPFLOW_FRAME_BYTES);
            slot[0] = static_cast<uint8_t>(round->round);
            slot[1] = static_cast<uint8_t>(round->round >> 8);
            slot[2] = static_cast<uint8_t>(index);
            slot[3] = static_cast<uint8_t>(index >> 8);
        };
        hooks.stop = [](void* user) {
            const auto* round = static_cast<Round*>(user);
            return round->stop.load() || (round->dieAfter >= 0 && round->session.offered > round->dieAfter);
        };
        hooks.user = &r;
        r.joined = JoinExchange(r.session, fx_, hooks, kEventTimeout);
        if (r.joined != ProducerEnd::kDone) {
            return;
        }
        r.base = r.session.countAtDone;
        ProducerRun run;
        r.produced = ProduceFrames(r.session, r.frames, r.depth, hooks, kEventTimeout, run);
        if (r.dieAfter < 0) {
            LeaveExchange(r.session);
        }
    };
    int64_t frames = 0, seen = 0, deaths = 0, producerFirst = 0;
    for (int n = 1; n <= rounds && !HasFatalFailure(); ++n) {
        SCOPED_TRACE(::testing::Message() << "round " << n);
        auto round = std::make_unique<Round>();
        round->round = static_cast<uint16_t>(n);
        round->frames = 1 + random() % 8;
        round->depth = static_cast<int32_t>(1 + random() % kSlotCount);
        if (random() % 3 == 0) {
            round->dieAfter = random() % round->frames;
            deaths += 1;
        }
        daemon_->Signal(SIGKILL);
        ASSERT_TRUE(daemon_->WaitExit(kEventTimeout).has_value());
        // Started together: the producer up to 10 ms before upflowd or after.
        const int offset = static_cast<int>(random() % 21) - 10;
        std::thread producer;
        if (offset < 0) {
            producer = std::thread(produce, std::ref(*round));
            std::this_thread::sleep_for(std::chrono::milliseconds(-offset));
            producerFirst += 1;
        }
        daemon_ = std::make_unique<ProgramRun>(std::vector<std::string>{ProgramPath("upflowd")});
        if (offset >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(offset));
            producer = std::thread(produce, std::ref(*round));
        }
        producer.join();
        ASSERT_EQ(round->joined, ProducerEnd::kDone) << daemon_->Err();
        if (round->dieAfter >= 0) {
            // It may have seen every frame finished before it looked at the stop.
            ASSERT_TRUE(round->produced == ProducerEnd::kStopped || round->produced == ProducerEnd::kDone);
        } else {
            ASSERT_EQ(round->produced, ProducerEnd::kDone) << "frames lost";
            // Once: nothing left in any slot, and the count moved by the frames.
            ASSERT_TRUE(WaitFor([&] {
                for (int32_t k = 0; k < kSlotCount; ++k) {
                    if (LoadSlotState(fx_, k) != kSlotFree) {
                        return false;
                    }
                }
                return true;
            }, kEventTimeout));
            ASSERT_EQ(CountsBetween(round->base, LoadProgress(fx_).count), static_cast<uint32_t>(round->frames))
                << "a frame finished twice";
        }
        const int64_t done = round->session.done;
        frames += done;
        // In order, as upflowd saw it: each take of this round's upflowd
        // (its generation) counted as one of this round's frames is this
        // round's frame of that number.
        const uint8_t generation = LoadProgress(fx_).generation;
        for (const TakeSpy::Take& take : spy.Takes()) {
            if (take.generation != generation) {
                continue;
            }
            const uint32_t at = CountsBetween(round->base, take.count);
            if (at >= static_cast<uint32_t>(done) || take.round != round->round) {
                if (at < static_cast<uint32_t>(done)) {
                    ADD_FAILURE() << "upflowd took frame " << take.index << " of round " << take.round << " as frame "
                                  << at << " of round " << n;
                }
                continue;
            }
            EXPECT_EQ(take.index, at) << "upflowd took frame " << take.index << " as frame " << at;
            seen += 1;
        }
    }
    std::printf("[ stress ] %d rounds of upflowd and a new producer started together (%lld with the producer "
                "first, %lld producers died with frames in flight): %lld frames finished, %lld of upflowd's takes "
                "seen and checked\n",
                rounds, static_cast<long long>(producerFirst), static_cast<long long>(deaths),
                static_cast<long long>(frames), static_cast<long long>(seen));
}

}  // namespace
}  // namespace upflow
