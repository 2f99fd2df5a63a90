// upflow-watch --history-db --mqtt through its faults, end to end with a
// real broker (delivery_faults.sh): SIGKILL while events are written, a
// broker away across two restarts of the watch, a full file system and a
// read-only database. The mounts need root and a mount namespace of the
// test's own; without them those cases are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/event_publisher.h"
#include "output/jpeg_encoding.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

const std::string kScript = std::string(UPFLOW_SOURCE_DIR) + "/tests/tools/watch/delivery_faults.sh";

// "new EVENTID" or "end EVENTID", in the order they first came, and every
// copy of each: QoS 1 and a restart may send one again, never changed.
struct Received {
    std::vector<std::string> order;
    std::map<std::string, std::set<std::string>> copies;
};

Received ReadSubscriber(const std::string& text) {
    Received r;
    std::istringstream lines(text);
    const std::string topic = "test/cam/events ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(topic, 0) != 0) {
            continue;
        }
        const nlohmann::json message = nlohmann::json::parse(line.substr(topic.size()));
        const std::string key = message["type"].get<std::string>() + " " + message["eventId"].get<std::string>();
        if (r.copies[key].insert(line).second && r.copies[key].size() == 1) {
            r.order.push_back(key);
        }
    }
    return r;
}

// The watch's appear and leave lines as the messages they make.
std::vector<std::string> Printed(const std::string& text) {
    std::vector<std::string> keys;
    for (const nlohmann::json& line : ParseJsonLines(text)) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            keys.push_back(std::string(line["type"] == "appear" ? "new " : "end ") +
                           line["eventId"].get<std::string>());
        }
    }
    return keys;
}

void ExpectEachSentUnchanged(const Received& r) {
    for (const auto& [key, copies] : r.copies) {
        EXPECT_EQ(copies.size(), 1u) << key << " came again, changed";
    }
}

TEST(DeliveryFaultsTest, EveryStoredEventReachesTheBrokerOnceOrMoreInOrder) {
    if (!MqttBuiltIn() || !CanUnshareIpc()) {
        GTEST_SKIP() << "needs MQTT and a private IPC namespace";
    }
    for (const char* program : {"mosquitto", "mosquitto_sub", "mosquitto_pub", "sqlite3"}) {
        if (!HaveProgram(program)) {
            GTEST_SKIP() << "needs " << program;
        }
    }
    const bool mounts = geteuid() == 0 && RunProcess({"unshare", "--mount", "true"}).status == 0;
    struct Case {
        const char* how;
        bool needsMounts;
        const char* state;  // the store's condition, in the notice, /healthz and /metrics
    } kCases[] = {
        {"kill", false, nullptr},
        {"outage", false, nullptr},
        {"full", true, "full"},
        {"readonly", true, "read-only"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.how);
        if (c.needsMounts && !mounts) {
            continue;
        }
        TempDir dir;
        const int port = FreeLoopbackPort();
        ASSERT_GT(port, 0);
        std::vector<std::string> argv = {"unshare", "--ipc", "sh", kScript, dir.path(), UPFLOWD_BIN,
                                         UPFLOW_WATCH_BIN, UPFLOW_FEED_BIN, std::to_string(port), c.how};
        if (c.needsMounts) {
            argv.insert(argv.begin() + 2, {"--mount", "--propagation", "private"});
        }
        const ProcessResult r = RunProcess(argv);
        ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("watch.err")) << ReadFile(dir.Path("broker.log"));
        const Received received = ReadSubscriber(ReadFile(dir.Path("sub.txt")));
        ExpectEachSentUnchanged(received);
        const std::set<std::string> got(received.order.begin(), received.order.end());

        if (std::string(c.how) == "kill") {
            // Every event the store holds told the broker of its appearance,
            // and of its end once it has one.
            std::istringstream rows(ReadFile(dir.Path("events.txt")));
            int events = 0;
            for (std::string row; std::getline(rows, row); ++events) {
                const std::string eventId = row.substr(0, row.find('|'));
                EXPECT_TRUE(got.count("new " + eventId)) << eventId;
                if (row.back() == '1') {
                    EXPECT_TRUE(got.count("end " + eventId)) << eventId;
                }
            }
            EXPECT_GE(events, 15);
            // With the live view on, a new event whose thumbnail is stored
            // names its picture there (a JPEG build takes one whenever the
            // frame was still whole).
            int pictured = 0;
            std::istringstream lines(ReadFile(dir.Path("sub.txt")));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("test/cam/events ", 0) == 0) {
                    const nlohmann::json m = nlohmann::json::parse(line.substr(16));
                    if (m.contains("picture")) {
                        ++pictured;
                        EXPECT_EQ(m["type"], "new") << line;
                        EXPECT_EQ(m["picture"], "history/" + m["eventId"].get<std::string>() + ".jpg") << line;
                    }
                }
            }
            if (JpegEncodingBuiltIn()) {
                EXPECT_GT(pictured, 0);
            }
        }
        if (std::string(c.how) == "outage") {
            EXPECT_GT(std::stoi(ReadFile(dir.Path("waited.txt"))), 1000) << "more than memory used to hold";
            // What the three watches printed, in their order, arrived in it.
            std::vector<std::string> printed;
            for (const char* out : {"out1.jsonl", "out2.jsonl", "out3.jsonl"}) {
                const std::vector<std::string> keys = Printed(ReadFile(dir.Path(out)));
                printed.insert(printed.end(), keys.begin(), keys.end());
            }
            EXPECT_GT(printed.size(), 1000u);
            EXPECT_EQ(received.order, printed);
        }
        if (c.state != nullptr) {
            const std::string out = ReadFile(dir.Path("out.jsonl"));
            const std::string notice = std::string(R"("type":"history","state":")") + c.state + "\"";
            const size_t at = out.find(notice);
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_NE(out.find(R"({"type":"end")"), std::string::npos) << "the run ends as always";
            // Detection and MQTT went on past the store's trouble.
            const std::vector<std::string> after = Printed(out.substr(out.find('\n', at) + 1));
            int news = 0;
            for (const std::string& key : after) {
                if (key.rfind("new ", 0) == 0) {
                    ++news;
                    EXPECT_TRUE(got.count(key)) << key;
                }
            }
            EXPECT_GE(news, 3);
            const std::string health = ReadFile(dir.Path("healthz.txt"));
            EXPECT_EQ(health.rfind("503\nrunning\ndegraded: the event history is " + std::string(c.state), 0), 0u)
                << health;
            EXPECT_NE(ReadFile(dir.Path("metrics.txt")).find("upflow_history_state{state=\"" + std::string(c.state) +
                                                            "\"} 1"),
                      std::string::npos);
            EXPECT_NE(ReadFile(dir.Path("watch.err")).find("upflow-watch: --history-db: "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace upflow::tools::testing
