// Home Assistant's MQTT discovery against a real broker (mosquitto) on a free
// loopback port: the configs a late subscriber finds retained, the keys Home
// Assistant needs for each platform, the topics they name carrying the states
// of a generated scene, the configs sent again on Home Assistant's birth
// message, and the snapshots as JPEG on the image entity's topic.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/event_publisher.h"
#include "scene/scene_generator.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

// The scripts these tests run: files beside this one.
const std::string kScripts = UPFLOW_SOURCE_DIR "/tests/tools/output/";

struct Message {
    std::string topic;
    std::string payload;
};

// "TOPIC HEX" lines, or "RETAINED TOPIC HEX" with `retainedFlag`.
std::vector<Message> ReadMessages(const std::string& text, bool retainedFlag) {
    std::vector<Message> messages;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (retainedFlag) {
            if (line.rfind("1 ", 0) != 0) {
                continue;
            }
            line = line.substr(2);
        }
        const size_t space = line.find(' ');
        messages.push_back({line.substr(0, space), space == std::string::npos ? "" : FromHex(line.substr(space + 1))});
    }
    return messages;
}

// Consecutive repeats removed: a state sent again on a connect or a birth
// message is the same state.
std::vector<std::string> Changes(const std::vector<std::string>& values) {
    std::vector<std::string> changes;
    for (const std::string& v : values) {
        if (changes.empty() || changes.back() != v) {
            changes.push_back(v);
        }
    }
    return changes;
}

TEST(HomeAssistantDiscoveryTest, RetainedConfigsNameTheTopicsThatCarryTheSceneStates) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    for (const char* program : {"mosquitto", "mosquitto_sub", "mosquitto_pub", "ffprobe"}) {
        if (!HaveProgram(program)) {
            GTEST_SKIP() << "needs " << program;
        }
    }
    TempDir dir;
    WriteFile(dir.Path("clip.raw"), SceneClip("rising", 40));
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const ProcessResult r = RunProcess({"sh", kScripts + "discovery.sh", std::to_string(port), dir.path(),
                                        UPFLOW_REPLAY_BIN, dir.Path("clip.raw")});
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("replay.err")) << ReadFile(dir.Path("broker.log"));

    // The configs that stay retained: one per platform, each with what Home
    // Assistant needs for it.
    std::map<std::string, nlohmann::json> configs;  // by platform
    std::map<std::string, std::string> retained;    // state topics
    for (const Message& m : ReadMessages(ReadFile(dir.Path("retained.txt")), true)) {
        if (m.topic.rfind("ha/", 0) == 0) {
            ASSERT_TRUE(nlohmann::json::accept(m.payload)) << m.topic << ": " << m.payload;
            const std::string platform = m.topic.substr(3, m.topic.find('/', 3) - 3);
            EXPECT_EQ(m.topic, "ha/" + platform + "/upflow_cam1/" +
                                   std::string(platform == "binary_sensor" ? "motion"
                                               : platform == "sensor"      ? "objects"
                                               : platform == "event"       ? "event"
                                                                           : "snapshot") +
                                   "/config");
            configs[platform] = nlohmann::json::parse(m.payload);
        } else {
            retained[m.topic] = m.payload;
        }
    }
    ASSERT_EQ(configs.size(), 4u) << ReadFile(dir.Path("retained.txt"));
    std::set<std::string> uniqueIds;
    const struct {
        const char* platform;
        std::vector<const char*> keys;
    } needed[] = {
        {"binary_sensor", {"state_topic", "device_class", "payload_on", "payload_off"}},
        {"sensor", {"state_topic"}},
        {"event", {"state_topic", "event_types"}},
        {"image", {"image_topic", "content_type"}},
    };
    for (const auto& [platform, keys] : needed) {
        const nlohmann::json& c = configs[platform];
        for (const char* key : std::vector<const char*>{"unique_id", "name", "availability_topic", "device"}) {
            EXPECT_TRUE(c.contains(key)) << platform << " lacks " << key << ": " << c.dump();
        }
        for (const char* key : keys) {
            EXPECT_TRUE(c.contains(key)) << platform << " lacks " << key << ": " << c.dump();
        }
        uniqueIds.insert(c.value("unique_id", ""));
        EXPECT_EQ(c["availability_topic"], "test/cam1/available");
        EXPECT_EQ(c["device"]["identifiers"], nlohmann::json::array({"upflow_cam1"}));
        EXPECT_EQ(c["device"]["model"], "upflow-replay");
        EXPECT_EQ(c["device"]["sw_version"], UPFLOW_TEST_VERSION);
    }
    EXPECT_EQ(uniqueIds.size(), 4u);
    EXPECT_EQ(configs["binary_sensor"]["device_class"], "motion");
    EXPECT_EQ(configs["image"]["content_type"], "image/jpeg");

    // What the live subscriber saw on the topics the configs name, against
    // what the replay printed.
    std::vector<std::string> counts = {"0"}, motion = {"OFF"};
    std::vector<nlohmann::json> appears;
    for (const nlohmann::json& line : ParseJsonLines(ReadFile(dir.Path("out.jsonl")))) {
        if (line["type"] == "frame") {
            counts.push_back(line["count"].dump());
            motion.push_back(line["count"].get<int>() > 0 ? "ON" : "OFF");
        } else if (line["type"] == "appear") {
            appears.push_back(line);
        }
    }
    counts.push_back("0");  // the orderly end clears both
    motion.push_back("OFF");
    ASSERT_GT(appears.size(), 3u);
    ASSERT_NE(std::find(motion.begin(), motion.end(), "ON"), motion.end());

    const nlohmann::json& binary = configs["binary_sensor"];
    std::vector<std::string> seenCounts, seenMotion, eventTypes;
    std::vector<nlohmann::json> news;
    std::vector<std::string> pictures;
    int birthConfigs = 0;
    for (const Message& m : ReadMessages(ReadFile(dir.Path("live.txt")), false)) {
        if (m.topic == configs["sensor"]["state_topic"]) {
            seenCounts.push_back(m.payload);
        } else if (m.topic == binary["state_topic"]) {
            EXPECT_TRUE(m.payload == binary["payload_on"] || m.payload == binary["payload_off"]) << m.payload;
            seenMotion.push_back(m.payload == binary["payload_on"] ? "ON" : "OFF");
        } else if (m.topic == configs["event"]["state_topic"]) {
            const nlohmann::json event = nlohmann::json::parse(m.payload);
            EXPECT_NE(std::find(configs["event"]["event_types"].begin(), configs["event"]["event_types"].end(),
                                event["event_type"]),
                      configs["event"]["event_types"].end())
                << m.payload;
            if (event["type"] == "new") {
                news.push_back(event);
            }
        } else if (m.topic == configs["image"]["image_topic"]) {
            pictures.push_back(m.payload);
        } else if (m.topic == "ha/image/upflow_cam1/snapshot/config" && !m.payload.empty()) {
            ++birthConfigs;
        }
    }
    EXPECT_EQ(birthConfigs, 2) << "sent on connect, and again on Home Assistant's birth message";
    EXPECT_EQ(Changes(seenCounts), Changes(counts));
    EXPECT_EQ(Changes(seenMotion), Changes(motion));
    EXPECT_EQ(retained["test/cam1/objects"], "0");
    EXPECT_EQ(retained["test/cam1/motion"], "OFF");
    EXPECT_EQ(retained["test/cam1/available"], "offline");

    // A picture per appearance, after its event, which names the topic and
    // not a path on the device; the file and the message are the same JPEG.
    ASSERT_EQ(news.size(), appears.size());
    ASSERT_EQ(pictures.size(), appears.size());
    for (size_t i = 0; i < appears.size(); ++i) {
        EXPECT_EQ(news[i]["eventId"], appears[i]["eventId"]);
        EXPECT_EQ(news[i]["snapshotTopic"], configs["image"]["image_topic"]);
        EXPECT_FALSE(news[i].contains("snapshot")) << news[i].dump();
        const std::string path = appears[i]["snapshot"];
        EXPECT_EQ(path, "snaps/" + appears[i]["eventId"].get<std::string>() + ".jpg");  // the script's folder
        EXPECT_TRUE(ReadFile(dir.Path(path)) == pictures[i]) << path << " differs from the message";
        // The picture names its event in a JPEG comment right after the start.
        const std::string eventId = appears[i]["eventId"];
        EXPECT_EQ(pictures[i].substr(0, 4), "\xff\xd8\xff\xfe");
        EXPECT_EQ(pictures[i].substr(6, eventId.size()), eventId);
    }
    const std::string last = retained["test/cam1/snapshot"];
    EXPECT_TRUE(last == pictures.back()) << "the retained picture is not the last one sent";
    WriteFile(dir.Path("last.jpg"), last);
    const ProcessResult probe = RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=codec_name,width,height", "-of", "csv=p=0", dir.Path("last.jpg")});
    EXPECT_EQ(probe.out, "mjpeg,480,272\n") << probe.err;
}

}  // namespace
}  // namespace upflow::tools::testing
