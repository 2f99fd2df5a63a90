// The studio's engine without its server: a setting's JSON Lines against
// upflow-replay's own, cancellation of a superseded change, the flags'
// messages for bad values, the A/B comparison, the layers and the exports.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/frame_source.h"
#include "run/run_options.h"
#include "base/tool_error.h"
#include "run/tool_run.h"
#include "studio/event_comparison.h"
#include "studio/layer_rendering.h"
#include "studio/recording_cache.h"
#include "studio/studio_export.h"
#include "studio/studio_routes.h"
#include "studio/studio_runner.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

const std::string kReplay = UPFLOW_REPLAY_BIN;

// A studio on a built-in scene, as `upflow-replay --scene NAME --frames N` opens it.
struct Studio {
    explicit Studio(const std::string& scene, int64_t frames, int64_t maxFrames = kStudioMaxFrames) {
        base.scene = scene;
        base.frames = frames;
        base.noProgress = true;
        ValidateRunOptions(base);
        std::unique_ptr<FrameSource> source = OpenFrameSource(base.source);
        cache = std::make_unique<RecordingCache>(*source, maxFrames);
        runner = std::make_unique<StudioRunner>(*cache, base, kDefaultFps, 0);
        routes = std::make_unique<StudioRoutes>(*runner, 0, [](const uint8_t*) { return std::string("jpeg"); });
    }
    std::vector<std::string> ReplayArgs(const std::vector<std::string>& flags) const {
        std::vector<std::string> argv = {kReplay, "--scene", base.scene, "--frames", std::to_string(base.frames),
                                         "--no-progress"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        return argv;
    }
    RunOptions Checked(const QueryPairs& query) const { return ApplySettings(base, ParseStudioQuery(query)); }

    RunOptions base;
    std::unique_ptr<RecordingCache> cache;
    std::unique_ptr<StudioRunner> runner;
    std::unique_ptr<StudioRoutes> routes;
};

struct SettingCase {
    QueryPairs query;
    std::vector<std::string> flags;
};

TEST(StudioEngine, EventsEqualReplayForEverySetting) {
    Studio studio("demo", 60);
    const std::vector<SettingCase> cases = {
        {{}, {}},
        {{{"sensitivity", "12"}}, {"--sensitivity", "12"}},
        {{{"sensitivity", "3"}, {"hold", "2"}}, {"--sensitivity", "3", "--hold", "2"}},
        {{{"clear-mask", "0x01"}}, {"--clear-mask", "0x01"}},
        {{{"zone", "0,150,479,271"}, {"zone", "10,10,20,20"}}, {"--zone", "0,150,479,271", "--zone", "10,10,20,20"}},
        {{{"events-only", ""}, {"hold", "0"}}, {"--events-only", "--hold", "0"}},
    };
    for (const SettingCase& c : cases) {
        const ProcessResult replay = RunProcess(studio.ReplayArgs(c.flags));
        ASSERT_EQ(replay.status, 0) << replay.err;
        const StudioReply reply = studio.routes->Handle("/api/events", c.query);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, replay.out) << "flags: " << ::testing::PrintToString(c.flags);
    }
}

TEST(StudioEngine, BadValuesGetTheFlagsMessage) {
    Studio studio("rising", 10);
    const std::vector<SettingCase> cases = {
        {{{"sensitivity", "abc"}}, {"--sensitivity", "abc"}},
        {{{"hold", "300"}}, {"--hold", "300"}},
        {{{"clear-mask", "0x1ff"}}, {"--clear-mask", "0x1ff"}},
        {{{"zone", "1,2,3"}}, {"--zone", "1,2,3"}},
        {{{"zone", "9,9,1,1"}}, {"--zone", "9,9,1,1"}},
    };
    for (const SettingCase& c : cases) {
        const ProcessResult replay = RunProcess(studio.ReplayArgs(c.flags));
        ASSERT_EQ(replay.status, 2);
        const std::string prefix = "upflow-replay: error: ";
        const std::string message = replay.err.substr(prefix.size(), replay.err.find('\n') - prefix.size());
        for (const char* path : {"/api/events", "/api/timeline", "/api/export", "/api/frame/0.jpg"}) {
            const StudioReply reply = studio.routes->Handle(path, c.query);
            EXPECT_EQ(reply.status, 400) << path;
            EXPECT_EQ(reply.body, message + "\n") << path;
        }
    }
    QueryPairs nine(9, {"zone", "0,0,1,1"});
    EXPECT_EQ(studio.routes->Handle("/api/events", nine).body, "--zone: at most 8 zones, got 9\n");
    EXPECT_EQ(studio.routes->Handle("/api/events", {{"speed", "1"}}).status, 400);
    EXPECT_EQ(studio.routes->Handle("/api/frame/0.jpg", {{"layers", "mask,glow"}}).status, 400);
    EXPECT_EQ(studio.routes->Handle("/api/frame/x.jpg", {}).status, 400);
    for (const char* frame : {"10", "11", "99999999999"}) {
        EXPECT_EQ(studio.routes->Handle(std::string("/api/frame/") + frame + ".jpg", {}).status, 404) << frame;
    }
    EXPECT_EQ(studio.routes->Handle("/api/frame/9.jpg", {{"layers", "mask,zones"}}).status, 200);
}

TEST(StudioEngine, ANewerChangeCancelsTheRunningOne) {
    Studio studio("rising", 60);
    // The first run stops at frame 20 until the second change has been asked for.
    std::mutex lock;
    std::condition_variable wake;
    bool release = false;
    studio.runner->SetFrameHook([&](int64_t frame) {
        if (frame == 20) {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return release; });
        }
    });
    std::shared_ptr<const RunOutcome> first;
    std::thread change1([&] { first = studio.runner->Outcome(studio.Checked({{"sensitivity", "3"}}), true); });
    std::shared_ptr<const RunOutcome> second;
    std::thread change2([&] {
        while (studio.runner->changes() < 1) {
            std::this_thread::yield();
        }
        second = studio.runner->Outcome(studio.Checked({{"sensitivity", "12"}}), true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (studio.runner->changes() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    wake.notify_all();
    change1.join();
    change2.join();
    EXPECT_EQ(first, nullptr);
    ASSERT_NE(second, nullptr);
    studio.runner->SetFrameHook(nullptr);
    const ProcessResult replay = RunProcess(studio.ReplayArgs({"--sensitivity", "12"}));
    EXPECT_EQ(second->jsonLines, replay.out);
    EXPECT_EQ(second->frames.size(), 60u);
}

TEST(StudioEngine, ComparisonMatchesAppearsByFrameAndBox) {
    auto event = [](EventKind kind, int64_t frame, int64_t id, int32_t x) {
        return StudioEvent{kind, frame, id, ObjectRect{x, 50, 20, 30, {0, 0}, 400, 0.5f}};
    };
    constexpr EventKind appear = EventKind::kAppear, leave = EventKind::kLeave;
    const std::vector<StudioEvent> a = {event(appear, 5, 1, 100), event(appear, 9, 2, 200),
                                        event(leave, 30, 1, 100), event(appear, 40, 3, 10)};
    // B: the first object renumbered and a second one in frame 9 at another place.
    const std::vector<StudioEvent> b = {event(appear, 5, 7, 100), event(appear, 9, 8, 201),
                                        event(leave, 30, 7, 100), event(appear, 41, 9, 10),
                                        event(appear, 41, 10, 10)};
    const EventComparison c = CompareEvents(a, b);
    ASSERT_EQ(c.onlyA.size(), 2u);
    EXPECT_EQ(c.onlyA[0].frame, 9);
    EXPECT_EQ(c.onlyA[1].frame, 40);
    ASSERT_EQ(c.onlyB.size(), 3u);  // each of A's events matches one of B's at most
    EXPECT_EQ(c.onlyB[0].rect.x, 201);
    EXPECT_TRUE(CompareEvents(b, b).onlyA.empty());
}

TEST(StudioEngine, LayersDrawOnlyWhatTheyShow) {
    std::vector<uint8_t> grey(kFramePixels, 100);
    FrameRecord record;
    auto setMask = [&](int32_t x, int32_t y) {
        const size_t bit = static_cast<size_t>(y) * kFrameWidth + static_cast<size_t>(x);
        record.maskBits[bit / 8] = static_cast<uint8_t>(record.maskBits[bit / 8] | (1u << (bit % 8)));
    };
    for (int32_t y = 100; y < 130; ++y) {
        for (int32_t x = 200; x < 220; ++x) {
            setMask(x, y);
        }
    }
    record.detections[0] = ObjectRect{200, 95, 20, 35, {0, 0}, 600, 0.9f};
    record.detectionCount = 1;
    const ExclusionZone zone{1, 40, 30, 120, 90, 0};
    std::vector<uint8_t> rgb(kFramePixels * 3);
    auto at = [&](int32_t x, int32_t y) { return &rgb[(static_cast<size_t>(y) * kFrameWidth + x) * 3]; };

    RenderLayers(grey.data(), record, {&zone, 1}, kLayerMask, 0, rgb.data());
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            const uint8_t* p = at(x, y);
            const bool inMask = x >= 200 && x < 220 && y >= 100 && y < 130;
            ASSERT_EQ(p[0] == 177 && p[1] == 50 && p[2] == 177, inMask) << x << "," << y;
            ASSERT_TRUE(inMask || (p[0] == 100 && p[1] == 100 && p[2] == 100)) << x << "," << y;
        }
    }

    RenderLayers(grey.data(), record, {&zone, 1}, kLayerZones, 0, rgb.data());
    const ZoneArea area = ZoneCoverage(zone);  // columns 40..119, rows 30..91
    EXPECT_EQ(area.x1, 120);
    EXPECT_EQ(area.y1, 92);
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            const bool inside = x >= 40 && x < 120 && y >= 30 && y < 92;
            const bool red = at(x, y)[0] == kZoneColour.r && at(x, y)[1] == kZoneColour.g;
            const bool edge = inside && (x == 40 || x == 119 || y == 30 || y == 91);
            ASSERT_EQ(red, edge || (inside && (x + y) % 8 == 0)) << x << "," << y;
        }
    }

    RenderLayers(grey.data(), record, {&zone, 1}, kLayerBoxes, 0, rgb.data());
    EXPECT_EQ(at(200, 95)[2], kDetectionColour.b);
    EXPECT_EQ(at(210, 110)[0], 100);  // inside the box: the frame
    EXPECT_EQ(ParseLayers("mask,zones"), kLayerMask | kLayerZones);
    EXPECT_EQ(ParseLayers("all"), kAllLayers);
}

TEST(StudioEngine, TheExportedCommandReproducesTheEvents) {
    Studio studio("demo", 60);
    const RunOptions checked = studio.Checked({{"sensitivity", "12"}, {"zone", "0,0,479,60"}, {"clear-mask", "2"}});
    std::string command = ReplayCommand(studio.base, 0, checked);
    EXPECT_EQ(command, "upflow-replay --scene demo --frames 60 --hold 10 --sensitivity 12 --clear-mask 0x02 "
                       "--zone 0,0,479,60");
    command.replace(0, std::string("upflow-replay").size(), ShellQuote(kReplay) + " --no-progress");
    const ProcessResult shell = RunProcess({"/bin/sh", "-c", command});
    EXPECT_EQ(shell.out, studio.runner->Outcome(checked, false)->jsonLines);
    EXPECT_EQ(FeedCommand(studio.base, checked).rfind("upflow-feed --scene demo --frames 60 --hold 10", 0), 0u);
    EXPECT_EQ(ShellQuote("it's a clip.mp4"), "'it'\\''s a clip.mp4'");
    EXPECT_EQ(SettingsJson(checked),
              "{\n  \"hold\": 10,\n  \"sensitivity\": 12,\n  \"clearMask\": 2,\n  \"zones\": [\n    {\n      "
              "\"x1\": 0,\n      \"y1\": 0,\n      \"x2\": 479,\n      \"y2\": 60\n    }\n  ]\n}\n");
}

TEST(StudioEngine, TheCSnippetSetsTheSegmentsFields) {
    if (!HaveProgram("cc")) {
        GTEST_SKIP() << "no C compiler";
    }
    Studio studio("rising", 2);
    const RunOptions checked = studio.Checked({{"hold", "7"}, {"sensitivity", "11"}, {"clear-mask", "0x81"},
                                               {"zone", "1,2,3,4"}, {"zone", "10,20,300,200"}});
    TempDir dir;
    WriteFile(dir.Path("main.c"), ParameterSnippet(checked) + R"(
#include <stdio.h>
static FrameExchange exchange;
int main(void)
{
    for (int i = 0; i < UPFLOW_ZONE_COUNT; ++i) exchange.zones[i].enable = 5;
    upflow_set_parameters(&exchange);
    printf("%d %d %d", exchange.holdSeconds, exchange.sensitivity, exchange.clearMask);
    for (int i = 0; i < UPFLOW_ZONE_COUNT; ++i) {
        const ExclusionZone *z = &exchange.zones[i];
        printf(" %d:%d,%d,%d,%d", z->enable, z->x1, z->y1, z->x2, z->y2);
    }
    return 0;
}
)");
    const ProcessResult build = RunProcess({"cc", "-std=c11", "-Wall", "-Werror", "-I", UPFLOW_SOURCE_DIR "/include",
                                            dir.Path("main.c"), "-o", dir.Path("main")});
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(RunProcess({dir.Path("main")}).out,
              "7 11 129 1:1,2,3,4 1:10,20,300,200 0:0,0,0,0 0:0,0,0,0 0:0,0,0,0 0:0,0,0,0 0:0,0,0,0 0:0,0,0,0");
}

TEST(StudioEngine, ARecordingLargerThanTheCacheIsRefused) {
    try {
        Studio studio("rising", 12, 10);
        FAIL() << "a 12-frame recording fitted a 10-frame cache";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 10 frames"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("--frames N"), std::string::npos) << e.what();
    }
    Studio fits("rising", 10, 10);
    EXPECT_EQ(fits.cache->size(), 10);
}

TEST(StudioEngine, TheStudioStopsAtStartOnBadInput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    TempDir dir;
    WriteFile(dir.Path("broken.y4m"), "YUV4MPEG2 W480 H272 F25:1 C420\nFRAME\nshort");
    const std::vector<Case> cases = {
        {{dir.Path("missing.raw")}, 1, "missing.raw"},
        {{dir.Path("broken.y4m")}, 1, "broken.y4m"},
        {{"--scene", "rising", "--studio-listen", "0.0.0.0:0"}, 2, "--studio-listen: 0.0.0.0 is reachable from other machines; give --http-credentials"},
        {{"--scene", "rising", "--studio-listen", "127.0.0.1:99999"}, 2, "--studio-listen: \"99999\" is not a port number"},
        {{"--scene", "rising", "--dump", dir.Path("d")}, 2, "leave out --dump"},
        {{"--scene", "rising", "--http-allow-plaintext"}, 2, "need --studio"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kReplay, "--no-progress"};
        if (c.message != "need --studio") {
            argv.push_back("--studio");
        }
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = RunProcess(argv);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find("upflow-replay: error: "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("on http://"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace upflow::tools::testing
