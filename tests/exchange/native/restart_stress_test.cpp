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

#include <atomic>
#include <cstring>
#include <memory>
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
            return LoadProgress(fx_).generation != before && LoadSlotState(fx_, UPFLOW_STARTED_BYTE) == kSlotFree;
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

}  // namespace
}  // namespace upflow
