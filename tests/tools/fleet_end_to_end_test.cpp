// A fleet on MQTT: several cameras on one host, each an upflowd, a feed and
// a watch in an IPC namespace of their own, all publishing to one real
// mosquitto under their camera ids; and a site broker bridged to a central
// one, as docs/deployment.md documents it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

const std::string kReplay = UPFLOW_REPLAY_BIN;

const std::string kScripts = UPFLOW_SOURCE_DIR "/tests/tools/fleet/";

constexpr int32_t kFrames = 60;

// A camera's events as MQTT carries them, or as the replay prints them:
// "new ID X Y W H FRAME" and "end ...". The replay's appear is MQTT's new,
// its leave MQTT's end.
std::vector<std::string> ReplayEvents(const std::string& scene) {
    const ProcessResult r = RunProcess({kReplay, "--scene", scene, "--frames", std::to_string(kFrames), "--hold",
                                        "255", "--events-only", "--no-progress"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> events;
    for (const nlohmann::json& line : ParseJsonLines(r.out)) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            std::ostringstream e;
            e << (line["type"] == "appear" ? "new" : "end") << ' ' << line["id"] << ' ' << line["x"] << ' '
              << line["y"] << ' ' << line["width"] << ' ' << line["height"] << ' ' << line["frame"];
            events.push_back(e.str());
        }
    }
    return events;
}

// "TOPIC PAYLOAD" lines of mosquitto_sub -v, sorted by topic.
std::map<std::string, std::vector<std::string>> MqttEvents(const std::string& text) {
    std::map<std::string, std::vector<std::string>> byTopic;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        const std::string topic = line.substr(0, space);
        if (topic.size() < 7 || topic.substr(topic.size() - 7) != "/events") {
            continue;
        }
        const nlohmann::json m = nlohmann::json::parse(line.substr(space + 1));
        std::ostringstream e;
        e << m["type"].get<std::string>() << ' ' << m["id"] << ' ' << m["box"]["x"] << ' ' << m["box"]["y"] << ' '
          << m["box"]["width"] << ' ' << m["box"]["height"] << ' ' << m["frame"];
        byTopic[topic].push_back(e.str());
    }
    return byTopic;
}

class FleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanUnshareIpc() || !HaveProgram("mosquitto") || !HaveProgram("mosquitto_sub") ||
            !HaveProgram("/usr/bin/python3")) {
            GTEST_SKIP() << "needs private IPC namespaces, mosquitto, mosquitto_sub and python3";
        }
    }
    // tests/tools/fleet/NAME.sh, which shares fleet/helpers.sh: brokers on
    // free loopback ports and cameras in namespaces of their own.
    ProcessResult Script(const std::string& name) {
        return RunProcess({"bash", kScripts + name + ".sh", dir_.path(), UPFLOWD_BIN, UPFLOW_WATCH_BIN,
                           UPFLOW_FEED_BIN, std::to_string(kFrames)});
    }
    TempDir dir_;
};

TEST_F(FleetTest, ThreeCamerasOnOneBrokerPublishEachUnderItsOwnId) {
    const ProcessResult r = Script("three_cameras_one_broker");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::map<std::string, std::vector<std::string>> got = MqttEvents(r.out);
    const std::map<std::string, std::string> scenes = {{"front", "rising"}, {"back", "demo"}, {"side", "shake"}};
    for (const auto& [id, scene] : scenes) {
        const std::vector<std::string> expected = ReplayEvents(scene);
        EXPECT_FALSE(expected.empty()) << scene << " shows nothing to compare";
        const auto it = got.find("upflow/" + id + "/events");
        ASSERT_NE(it, got.end()) << id << ": no events\n" << r.out;
        EXPECT_EQ(it->second, expected) << id;
    }
    EXPECT_EQ(got.size(), 3u) << r.out;
}

TEST_F(FleetTest, BridgedSiteBrokerForwardsACamerasEventsToTheCentralOne) {
    const ProcessResult r = Script("bridged_site_broker");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::map<std::string, std::vector<std::string>> got = MqttEvents(r.out);
    const auto it = got.find("upflow/gate/events");
    ASSERT_NE(it, got.end()) << r.out;
    EXPECT_EQ(it->second, ReplayEvents("rising"));
}

}  // namespace
}  // namespace upflow::tools::testing
