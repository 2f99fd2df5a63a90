// A fleet on MQTT: several cameras on one host, each an upflowd, a feed and
// a watch in an IPC namespace of their own, all publishing to one real
// mosquitto under their camera ids; and a site broker bridged to a central
// one, as docs/deployment.md documents it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace upflow::tools::testing {
namespace {

const std::string kReplay = UPFLOW_REPLAY_BIN;

constexpr int32_t kFrames = 60;

// Shell helpers: `await CONDITION` retries for up to 60 s; `broker NAME
// [EXTRA]` starts a mosquitto on a free loopback port with EXTRA appended to
// its configuration, and sets NAME_port and NAME_pid; `camera ID SCENE PORT`
// runs one camera's upflowd, watch (publishing to the broker at PORT under
// ID) and feed (the scene, at 10 frames a second, hold 255 s so that
// upflowd's wall clock and the replay's agree) in a namespace of its own.
const std::string kShellHelpers = R"sh(
set -u
dir=$1 upflowd=$2 watch=$3 feed=$4
await() { for _ in $(seq 600); do eval "$1" && return 0; sleep 0.1; done; echo "timed out: $1" >&2; return 1; }
free_port() { /usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }
broker() {
  local name=$1 port; port=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser root\n%b' "$port" "${2:-}" >"$dir/$name.conf"
  mosquitto -c "$dir/$name.conf" >"$dir/$name.log" 2>&1 & eval "${name}_pid=$!; ${name}_port=$port"
  await "mosquitto_pub -p $port -t probe -m x 2>/dev/null"
}
camera() {
  unshare --ipc bash -c '
    dir=$1 upflowd=$2 watch=$3 feed=$4 id=$5 scene=$6 port=$7 frames=$8
    "$upflowd" >/dev/null & d=$!
    for _ in $(seq 600); do ipcs -m | grep -qi 3ade68b1 && break; sleep 0.1; done
    "$watch" --mqtt "127.0.0.1:$port" --camera-id "$id" --frames "$frames" \
      >"$dir/watch.$id" 2>"$dir/watch.$id.err" & w=$!
    for _ in $(seq 600); do grep -q "\"type\":\"start\"" "$dir/watch.$id" && break; kill -0 $w || break; sleep 0.1; done
    timeout 120 "$feed" --scene "$scene" --frames "$frames" --hold 255 --fps 10 --events-only --no-progress \
      >"$dir/feed.$id" 2>"$dir/feed.$id.err"; s=$?
    [ $s -eq 124 ] && echo "camera $id: upflow-feed did not end within 120 s" >&2
    # The watch ends on its own once it has counted every frame; never wait
    # for it unbounded.
    for _ in $(seq 600); do kill -0 $w 2>/dev/null || break; sleep 0.1; done
    if kill -0 $w 2>/dev/null; then
      echo "camera $id: upflow-watch did not end within 60 s after the feed had sent $frames frames" >&2
      kill $w
    fi
    wait $w; s2=$?
    kill $d; wait $d 2>/dev/null
    [ $s -eq 0 ] && [ $s2 -eq 0 ]' camera "$dir" "$upflowd" "$watch" "$feed" "$1" "$2" "$3" )sh" + std::to_string(kFrames) + R"sh(
}
)sh";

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
    ProcessResult Script(const std::string& body) {
        return RunProcess({"bash", "-c", kShellHelpers + body, "fleet-test", dir_.path(), UPFLOWD_BIN,
                           UPFLOW_WATCH_BIN, UPFLOW_FEED_BIN});
    }
    TempDir dir_;
};

TEST_F(FleetTest, ThreeCamerasOnOneBrokerPublishEachUnderItsOwnId) {
    const ProcessResult r = Script(R"sh(
broker site
mosquitto_sub -p "$site_port" -v -q 1 -t 'upflow/+/events' -t 'upflow/+/available' >"$dir/sub" & sub=$!
# A retained probe arrives once the subscription stands.
mosquitto_pub -p "$site_port" -t upflow/probe/available -m ready -r -q 1
await 'grep -q "^upflow/probe/available ready" "$dir/sub"'
camera front rising "$site_port" & a=$!
camera back demo "$site_port" & b=$!
camera side shake "$site_port" & c=$!
status=0
for p in $a $b $c; do wait $p || status=1; done
await '[ "$(grep -c " offline$" "$dir/sub")" -ge 3 ]' || status=1
kill $sub $site_pid; wait 2>/dev/null
cat "$dir/sub"
for id in front back side; do cat "$dir/watch.$id.err" "$dir/feed.$id.err" >&2; done
exit $status)sh");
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
    const ProcessResult r = Script(R"sh(
broker central
mosquitto_sub -p "$central_port" -v -q 1 -t 'upflow/#' >"$dir/sub" & sub=$!
mosquitto_pub -p "$central_port" -t upflow/probe/available -m ready -r -q 1
await 'grep -q "^upflow/probe/available ready" "$dir/sub"'
# The site's bridge, as docs/deployment.md shows it.
broker site "connection central\naddress 127.0.0.1:$central_port\ntopic upflow/# out 1\ncleansession false\nremote_clientid site-a-bridge\n"
# A message through the bridge first: it is up.
await 'mosquitto_pub -p "$site_port" -t upflow/probe/bridge -m up -q 1; grep -q "^upflow/probe/bridge up" "$dir/sub"'
camera gate rising "$site_port"; status=$?
await 'grep -q "^upflow/gate/available offline" "$dir/sub"' || status=1
kill $sub $site_pid $central_pid; wait 2>/dev/null
cat "$dir/sub"
exit $status)sh");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::map<std::string, std::vector<std::string>> got = MqttEvents(r.out);
    const auto it = got.find("upflow/gate/events");
    ASSERT_NE(it, got.end()) << r.out;
    EXPECT_EQ(it->second, ReplayEvents("rising"));
}

}  // namespace
}  // namespace upflow::tools::testing
