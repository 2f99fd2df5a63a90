// upflow-watch beside a running upflowd and a capture process (upflow-feed),
// in a private IPC namespace, against upflow-replay on the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/event_publisher.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

// The scripts these tests run: files beside this one.
const std::string kScripts = UPFLOW_SOURCE_DIR "/tests/tools/watch/";

// The parts of an event that a passive observer can honestly share with the
// replay: which object (its id, given in order of appearance) and its
// published record. Times cannot match (the watch measures wall time, the
// replay runs a clock of its own), and the frame numbers match only while the
// watch sees every hand-back, which the test checks separately.
std::vector<std::string> Events(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> events;
    for (const nlohmann::json& line : lines) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            events.push_back(line["type"].get<std::string>() + " " + line["id"].dump() + " [" +
                             line["x"].dump() + "," + line["y"].dump() + "," + line["width"].dump() + "," +
                             line["height"].dump() + "," + line["pixelCount"].dump() + "," +
                             line["fillRatio"].dump() + "]");
        }
    }
    return events;
}

std::vector<int64_t> EventFrames(const std::vector<nlohmann::json>& lines) {
    std::vector<int64_t> frames;
    for (const nlohmann::json& line : lines) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            frames.push_back(line["frame"].get<int64_t>());
        }
    }
    return frames;
}

TEST(WatchEndToEndTest, ReportsWhatReplayReportsOnTheSameFrames) {
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    constexpr int32_t kFrames = 40;
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        // A long hold, so upflowd's wall clock cannot make a difference.
        {{"--hold", "255", "--scene", "rising"}},
        // clearMask bit 0 drops object 0 on every frame: appear, then leave.
        {{"--hold", "255", "--clear-mask", "0x01", "--scene", "rising"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--frames", std::to_string(kFrames), "--events-only"});
        std::vector<std::string> replayArgs = args;
        // The feed paces the frames at 10 a second, so each list stands for
        // about 100 ms: room for a watch on a busy machine.
        args.insert(args.end(), {"--fps", "10"});
        replayArgs.insert(replayArgs.begin(), UPFLOW_REPLAY_BIN);
        const ProcessResult replay = RunProcess(replayArgs);
        ASSERT_EQ(replay.status, 0) << replay.err;
        const std::vector<nlohmann::json> expected = ParseJsonLines(replay.out);

        TempDir snapshots;
        std::vector<std::string> argv = {"unshare", "--ipc", "sh", kScripts + "same_frames_as_replay.sh",
                                         UPFLOWD_BIN, UPFLOW_WATCH_BIN, snapshots.path(), std::to_string(kFrames),
                                         UPFLOW_FEED_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult watch = RunProcess(argv);
        ASSERT_EQ(watch.status, 0) << watch.err;
        const std::vector<nlohmann::json> lines = ParseJsonLines(watch.out);
        ASSERT_GE(lines.size(), 2u) << watch.out << watch.err;
        EXPECT_EQ(lines.front()["tool"], "upflow-watch");
        EXPECT_EQ(lines.front()["source"], "segment 987654321 (0x3ADE68B1)");
        ASSERT_EQ(lines.back()["type"], "end");

        EXPECT_FALSE(Events(expected).empty());
        const bool sawEveryList = lines.back()["frames"] == kFrames && lines.back()["missed"] == 0;
        if (sawEveryList) {
            EXPECT_EQ(Events(lines), Events(expected)) << c.args[3];
        } else {
            // A starved watch (a loaded machine, a sanitizer build) misses
            // lists, as its README says; what it reports must still be
            // records the replay published, never a mix.
            std::string published;
            for (const std::string& e : Events(expected)) {
                published += e.substr(e.find('[')) + " ";
            }
            for (const std::string& e : Events(lines)) {
                EXPECT_NE(published.find(e.substr(e.find('['))), std::string::npos) << e;
            }
        }
        // A snapshot for an appearance whose frame was still in its slot: the
        // feed refills a slot only six frames later, so nearly always.
        int pictures = 0;
        for (const nlohmann::json& line : lines) {
            if (line["type"] == "appear" && line.contains("snapshot")) {
                pictures += ReadFile(line["snapshot"]).substr(0, 2) == "\xff\xd8" ? 1 : 0;  // a JPEG
            }
        }
        EXPECT_GT(pictures, 0);
        // Frame numbers too, when the watch saw every hand-back.
        if (lines.back()["frames"] == kFrames && lines.back()["missed"] == 0) {
            EXPECT_EQ(EventFrames(lines), EventFrames(expected)) << c.args[3];
        }
    }
}

TEST(WatchEndToEndTest, HeldObjectsLeaveWhenTheSegmentGoes) {
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    const ProcessResult r = RunProcess(
        {"unshare", "--ipc", "sh", kScripts + "segment_goes.sh", UPFLOWD_BIN, UPFLOW_WATCH_BIN, UPFLOW_FEED_BIN});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    // Each appearance leaves exactly once: those of the removed segment for
    // "gone", before anything of the new one; the rest at the end.
    std::map<std::string, std::string> leaveReason;
    std::vector<std::string> appeared;
    bool newSegmentSeen = false, goneSeen = false;
    for (const nlohmann::json& line : lines) {
        if (line["type"] == "appear") {
            appeared.push_back(line["eventId"]);
            newSegmentSeen = newSegmentSeen || goneSeen;
        } else if (line["type"] == "leave") {
            const std::string id = line["eventId"];
            EXPECT_EQ(leaveReason.count(id), 0u) << "left twice: " << id;
            leaveReason[id] = line.value("reason", "");
            if (leaveReason[id] == "gone") {
                EXPECT_FALSE(newSegmentSeen) << "an object of the old segment left after the new one began";
                goneSeen = true;
            }
        }
    }
    ASSERT_TRUE(goneSeen) << r.out;
    ASSERT_TRUE(newSegmentSeen) << r.out;
    for (const std::string& id : appeared) {
        ASSERT_EQ(leaveReason.count(id), 1u) << "never left: " << id;
        EXPECT_TRUE(leaveReason[id] == "gone" || leaveReason[id] == "shutdown" || leaveReason[id].empty()) << id;
    }
    EXPECT_EQ(lines.back()["type"], "end");
}

TEST(WatchEndToEndTest, TwentyReplacedSegmentsAreLetGoAndCountedOverTheRun) {
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    const ProcessResult r = RunProcess(
        {"unshare", "--ipc", "sh", kScripts + "segment_replaced.sh", UPFLOWD_BIN, UPFLOW_WATCH_BIN, UPFLOW_FEED_BIN});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("attached 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("removed 0\n"), std::string::npos) << r.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    std::vector<int64_t> ids;
    std::set<std::string> eventIds;
    for (const nlohmann::json& line : lines) {
        if (line["type"] == "appear") {
            ids.push_back(line["id"].get<int64_t>());
            eventIds.insert(line["eventId"].get<std::string>());
        }
    }
    ASSERT_EQ(ids.size(), 21u) << r.out;
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], static_cast<int64_t>(i) + 1) << "ids keep rising across re-attaches";
    }
    EXPECT_EQ(eventIds.size(), 21u);
    ASSERT_EQ(lines.back()["type"], "end");
    EXPECT_EQ(lines.back()["objects"], 21) << lines.back().dump();
    EXPECT_EQ(lines.back()["frames"], 21 * 20) << lines.back().dump();
}

struct MqttLine {
    std::string topic;
    std::string payload;
};

std::vector<MqttLine> ReadMqttLog(const std::string& text) {
    std::vector<MqttLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        lines.push_back({line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
    }
    return lines;
}

TEST(WatchEndToEndTest, AStoppedPipelineIsToldAndItsObjectsEndEverywhere) {
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    for (const char* program : {"mosquitto", "mosquitto_sub", "mosquitto_pub"}) {
        if (!HaveProgram(program)) {
            GTEST_SKIP() << "needs " << program;
        }
    }
    struct Case {
        const char* how;
        const char* state;
    } kCases[] = {{"stop", "idle"}, {"kill", "gone"}, {"pause", "stuck"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const int port = FreeLoopbackPort();
        ASSERT_GT(port, 0);
        const ProcessResult r =
            RunProcess({"unshare", "--ipc", "sh", kScripts + "pipeline_stops.sh", std::to_string(port), dir.path(),
                        UPFLOWD_BIN, UPFLOW_WATCH_BIN, UPFLOW_FEED_BIN, c.how});
        const std::string out = ReadFile(dir.Path("out.jsonl"));
        const std::string mqtt = ReadFile(dir.Path("mqtt.txt"));
        ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("watch.err")) << ReadFile(dir.Path("feed.err")) << out
                               << mqtt;
        const std::vector<nlohmann::json> lines = ParseJsonLines(out);

        // The JSON Lines: a status line with the state, then a leave for
        // every object held, at the last frame, with the state as the reason
        // and the moment it was noticed; then running again, and what
        // appears after that is new.
        std::set<std::string> held, ended, before;
        const nlohmann::json* stopped = nullptr;
        bool runningAgain = false;
        int64_t lastId = 0;
        for (const nlohmann::json& line : lines) {
            if (line["type"] == "status" && line["state"] == c.state && !stopped) {
                stopped = &line;
                before = held;
            } else if (line["type"] == "status" && line["state"] == "running" && stopped) {
                runningAgain = true;
            } else if (line["type"] == "appear") {
                EXPECT_GT(line["id"].get<int64_t>(), lastId) << "ids count on: " << line;
                lastId = line["id"];
                EXPECT_EQ(held.count(line["eventId"]) + ended.count(line["eventId"]), 0u) << line;
                held.insert(line["eventId"].get<std::string>());
                EXPECT_TRUE(!stopped || runningAgain) << "an appearance while the pipeline was " << c.state;
            } else if (line["type"] == "leave") {
                const std::string id = line["eventId"];
                EXPECT_EQ(held.erase(id), 1u) << line;
                ended.insert(id);
                if (stopped && !runningAgain) {
                    EXPECT_EQ(line["reason"], c.state) << line;
                    EXPECT_EQ(line["frame"], (*stopped)["lastFrame"]) << line;
                    EXPECT_EQ(line["time"], (*stopped)["lastFrameTime"]) << line;
                    EXPECT_EQ(line["noticed"], (*stopped)["time"]) << line;
                    EXPECT_GE(line["noticed"].get<double>(), line["time"].get<double>()) << line;
                }
            }
        }
        ASSERT_NE(stopped, nullptr) << out;
        ASSERT_GE(before.size(), 1u) << "no object was held when the pipeline stopped: " << out;
        if (std::string(c.state) != "gone") {
            // Neither idle nor stuck before a whole --health-timeout without a frame.
            EXPECT_GE((*stopped)["time"].get<double>() - (*stopped)["lastFrameTime"].get<double>(), 3.0) << *stopped;
        }
        for (const std::string& id : before) {
            EXPECT_EQ(ended.count(id), 1u) << "held when the pipeline stopped, never ended: " << id;
        }
        EXPECT_TRUE(runningAgain) << out;
        EXPECT_EQ(lines.back()["type"], "end");
        EXPECT_EQ(lines.back()["objects"], lastId);

        // MQTT: the same story in the same order. Before the stop motion is
        // ON; the retained status tells the state, an end follows for each
        // held object with the state as its reason, and objects 0 and motion
        // OFF; then running again, a new event and motion ON. The watch stays
        // connected all along ("available" says so).
        const std::vector<MqttLine> messages = ReadMqttLog(mqtt);
        const auto at = [&](const std::string& topic, const std::string& payload, size_t from) {
            for (size_t i = from; i < messages.size(); ++i) {
                if (messages[i].topic == topic && messages[i].payload == payload) {
                    return i;
                }
            }
            return messages.size();
        };
        const size_t status = at("test/cam/status", c.state, 0);
        ASSERT_LT(status, messages.size()) << mqtt;
        const size_t motionOff = at("test/cam/motion", "OFF", status);
        const size_t objectsZero = at("test/cam/objects", "0", status);
        const size_t running = at("test/cam/status", "running", status);
        ASSERT_LT(running, messages.size()) << mqtt;
        EXPECT_LT(objectsZero, motionOff) << mqtt;
        EXPECT_LT(motionOff, running) << mqtt;
        EXPECT_LT(at("test/cam/motion", "ON", 0), status) << mqtt;
        EXPECT_LT(at("test/cam/motion", "ON", running), messages.size()) << mqtt;
        std::set<std::string> endedOnMqtt;
        bool newAfter = false;
        for (size_t i = at("test/cam/motion", "ON", 0); i < messages.size(); ++i) {
            if (messages[i].topic == "test/cam/available" && i < at("test/cam/available", "offline", 0)) {
                ADD_FAILURE() << "available is the watch's, not the pipeline's: " << mqtt;
            }
            if (messages[i].topic != "test/cam/events") {
                continue;
            }
            const nlohmann::json event = nlohmann::json::parse(messages[i].payload);
            if (event["type"] == "end" && i > status && i < motionOff) {
                EXPECT_EQ(event["reason"], c.state) << event;
                EXPECT_GE(event["noticed"].get<double>(), event["end"].get<double>()) << event;
                EXPECT_TRUE(endedOnMqtt.insert(event["eventId"].get<std::string>()).second) << event;
            } else if (event["type"] == "end") {
                EXPECT_FALSE(i > status && i < running) << "an end outside the stop's: " << event;
            } else if (event["type"] == "new" && i > running) {
                EXPECT_EQ(before.count(event["eventId"]), 0u) << event;
                newAfter = true;
            }
        }
        EXPECT_EQ(endedOnMqtt, before) << mqtt;
        EXPECT_TRUE(newAfter) << mqtt;
        // "offline" only once the watch ended, after everything else.
        EXPECT_GT(at("test/cam/available", "offline", 0), at("test/cam/motion", "ON", running)) << mqtt;
        // Home Assistant's problem sensor reads the status topic, which
        // carries nothing but the state names.
        bool announced = false;
        for (const MqttLine& m : messages) {
            if (m.topic == "ha/binary_sensor/upflow_cam/pipeline/config") {
                const nlohmann::json config = nlohmann::json::parse(m.payload);
                EXPECT_EQ(config["device_class"], "problem");
                EXPECT_EQ(config["state_topic"], "test/cam/status");
                EXPECT_EQ(config["availability_topic"], "test/cam/available");
                EXPECT_TRUE(config.contains("value_template") && config.contains("payload_on")) << m.payload;
                announced = true;
            } else if (m.topic == "test/cam/status") {
                EXPECT_TRUE(m.payload == "running" || m.payload == "idle" || m.payload == "stuck" ||
                            m.payload == "gone")
                    << m.payload;
            }
        }
        EXPECT_TRUE(announced) << mqtt;
    }
}

TEST(WatchEndToEndTest, SaysWhenThereIsNoSegment) {
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    const ProcessResult r = RunProcess({"unshare", "--ipc", UPFLOW_WATCH_BIN});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("upflow-watch: error: cannot attach the frame-exchange segment under key 987654321"),
              std::string::npos)
        << r.err;
    // A bad option is refused before the segment is looked for (there is
    // none here) and before anything is printed.
    for (const auto& [option, value] : {std::pair{"--poll", "0"}, {"--frames", "0"}, {"--camera-id", "a/b"}}) {
        const ProcessResult bad = RunProcess({"unshare", "--ipc", UPFLOW_WATCH_BIN, option, value});
        EXPECT_EQ(bad.status, 2) << option << ": " << bad.err;
        EXPECT_EQ(bad.err.rfind(std::string("upflow-watch: error: ") + option + ": ", 0), 0u) << bad.err;
        EXPECT_EQ(bad.out, "") << option;
    }
}

}  // namespace
}  // namespace upflow::tools::testing
