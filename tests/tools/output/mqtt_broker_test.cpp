// The MQTT publisher against a real broker (mosquitto) on a free loopback
// port, read by a real subscriber (mosquitto_sub), across a broker restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "output/event_publisher.h"
#include "scene/scene_generator.h"
#include "tool_process.h"

namespace upflow::tools::testing {
namespace {

// A port nobody listens on now: bound to 0, the kernel picks one.
int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    close(s);
    return ntohs(address.sin_port);
}

// The broker keeps sessions across its restart (persistence), so the
// subscriber's persistent session (-c, QoS 1) collects what is published
// while it is away. The replay reads its frames from a FIFO in three parts:
// the first with the broker up, the second with the broker down (its events
// wait in the publisher's queue), the third after the broker is back and the
// replay has reconnected. Then a second replay is killed outright, and its
// last will must tell "offline". Every wait ends on its event, with a limit.
const char* const kScript = R"SH(
port=$1; dir=$2; replay=$3; clip=$4; frame=130560; tool=; victim=; sub=; broker=
conf=$dir/broker.conf
# user root: a broker started by root otherwise drops to its own user, which
# cannot write its session store into this test's private folder.
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\nuser root\n' "$port" "$dir" >"$conf"
trap 'kill $tool $victim $sub $broker 2>/dev/null' EXIT
await() { tries=0; until eval "$1"; do tries=$((tries+1)); [ $tries -gt 1200 ] && { echo "gave up waiting for: $1" >&2; exit 90; }; sleep 0.05; done; }
# Children started while a FIFO is open for writing must not hold it open.
start_broker() { mosquitto -c "$conf" >>"$dir/broker.log" 2>&1 3>&- 4>&- & broker=$!; await 'mosquitto_pub -p $port -t probe -m x 2>/dev/null'; }
start_subscriber() { mosquitto_sub -p "$port" -c -i upflow-test-subscriber -q 1 -v -t 'test/#' >>"$dir/sub.txt" 2>/dev/null 3>&- 4>&- & sub=$!; }
online() { grep -c '^test/cam1/available online$' "$dir/sub.txt"; }

start_broker
mosquitto_pub -p "$port" -t test/ready -m yes -r -q 1
start_subscriber
await 'grep -q "^test/ready yes" "$dir/sub.txt"'
mkfifo "$dir/frames"
"$replay" - --hold 255 --clear-mask 1 --mqtt "127.0.0.1:$port" --mqtt-topic test --camera-id cam1 <"$dir/frames" >"$dir/out.jsonl" 2>"$dir/replay.err" & tool=$!
exec 3>"$dir/frames"
head -c $((20 * frame)) "$clip" >&3
await 'grep -q "\"type\":\"frame\",\"frame\":19," "$dir/out.jsonl"'
await '[ "$(online)" -ge 1 ]'
kill "$broker"; wait "$broker"
tail -c +$((20 * frame + 1)) "$clip" | head -c $((10 * frame)) >&3
await 'grep -q "\"type\":\"frame\",\"frame\":29," "$dir/out.jsonl"'
start_broker
kill -0 "$sub" 2>/dev/null || start_subscriber
await '[ "$(online)" -ge 2 ]'
tail -c +$((30 * frame + 1)) "$clip" >&3
exec 3>&-
wait "$tool"; status=$?
await 'grep -q "^test/cam1/available offline$" "$dir/sub.txt"'

mkfifo "$dir/held"
"$replay" - --mqtt "127.0.0.1:$port" --mqtt-topic test --camera-id will <"$dir/held" >/dev/null 2>&1 & victim=$!
exec 4>"$dir/held"
head -c "$frame" "$clip" >&4  # one frame, so that it runs (and waits for the next)
await 'grep -q "^test/will/available online$" "$dir/sub.txt"'
kill -KILL "$victim"; wait "$victim" 2>/dev/null
await 'grep -q "^test/will/available offline$" "$dir/sub.txt"'
exec 4>&-

kill "$sub" "$broker"; wait "$broker" 2>/dev/null; sub=; broker=
exit $status
)SH";

TEST(MqttBrokerTest, EventsReachASubscriberAcrossABrokerRestart) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    if (!HaveProgram("mosquitto") || !HaveProgram("mosquitto_sub") || !HaveProgram("mosquitto_pub")) {
        GTEST_SKIP() << "needs mosquitto and mosquitto-clients";
    }
    TempDir dir;
    scene::SceneSpec plan;
    scene::BuiltinScene("rising", plan);
    std::string clip;
    constexpr int32_t kFrames = 40;
    for (int32_t i = 0; i < kFrames; ++i) {
        std::string frame(kFrameBytes, '\0');
        scene::RenderFrame(plan, i, reinterpret_cast<uint8_t*>(frame.data()));
        clip += frame;
    }
    WriteFile(dir.Path("clip.raw"), clip);
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const ProcessResult r = RunProcess({"sh", "-c", kScript, "sh", std::to_string(port), dir.path(),
                                        UPFLOW_REPLAY_BIN, dir.Path("clip.raw")});
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("replay.err")) << ReadFile(dir.Path("broker.log"));

    // What the replay printed: its appear and leave events, in order.
    std::vector<std::string> expected;
    int64_t lastCount = -1;
    for (const nlohmann::json& line : ParseJsonLines(ReadFile(dir.Path("out.jsonl")))) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            expected.push_back(std::string(line["type"] == "appear" ? "new " : "end ") + line["id"].dump() + " " +
                               line["x"].dump() + "," + line["y"].dump() + " frame " + line["frame"].dump());
        }
        if (line["type"] == "frame") {
            lastCount = line["count"];
        }
    }
    ASSERT_GT(expected.size(), 10u);
    // What the subscriber got; QoS 1 may deliver a message twice.
    std::vector<std::string> received;
    std::string lastObjects, lastAvailable, previous;
    std::istringstream lines(ReadFile(dir.Path("sub.txt")));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("test/cam1/events ", 0) == 0) {
            const nlohmann::json event = nlohmann::json::parse(line.substr(17));
            if (line == previous) {
                continue;
            }
            previous = line;
            received.push_back(event["type"].get<std::string>() + " " + event["id"].dump() + " " +
                               event["box"]["x"].dump() + "," + event["box"]["y"].dump() + " frame " +
                               event["frame"].dump());
            EXPECT_TRUE(event["start"].is_number()) << line;
            EXPECT_EQ(event["end"].is_null(), event["type"] == "new") << line;
        } else if (line.rfind("test/cam1/objects ", 0) == 0) {
            lastObjects = line.substr(18);
        } else if (line.rfind("test/cam1/available ", 0) == 0) {
            lastAvailable = line.substr(20);
        }
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(lastObjects, std::to_string(lastCount));
    EXPECT_EQ(lastAvailable, "offline");
}

TEST(MqttOptionsTest, BadBrokerOrCredentialsAreRefusedBeforeAnythingRuns) {
    TempDir dir;
    WriteFile(dir.Path("creds"), "username=cam\npassword=secret-words\nbogus line\n");
    ASSERT_EQ(chmod(dir.Path("creds").c_str(), 0600), 0);
    // A secret other users can read is refused, whatever it holds, with the mend.
    WriteFile(dir.Path("open-creds"), "username=cam\npassword=secret-words\n");
    ASSERT_EQ(chmod(dir.Path("open-creds").c_str(), 0640), 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string message;
        int status;
    } cases[] = {
        {{"--mqtt", ":1883"}, {}, "--mqtt: ':1883' names no host", 2},
        {{"--mqtt", "broker:"}, {}, "has no port after ':'", 2},
        {{"--mqtt", "broker:99999"}, {}, "port '99999' is not a number in 1..65535", 2},
        {{"--mqtt", "broker", "--mqtt-topic", "a/#"}, {}, "--mqtt-topic: 'a/#' is not a topic prefix", 2},
        {{"--mqtt-credentials", dir.Path("creds")}, {}, "--mqtt-credentials: needs --mqtt", 2},
        {{"--mqtt", "broker", "--mqtt-credentials", dir.Path("creds")}, {}, "line 3 is neither", 1},
        {{"--mqtt", "broker", "--mqtt-credentials", dir.Path("none")}, {}, "cannot read", 1},
        {{"--mqtt", "broker", "--mqtt-credentials", dir.Path("open-creds")}, {}, "(mode 0640); make it private with: chmod 600", 1},
        {{"--mqtt", "broker", "--mqtt-credentials", dir.Path("")}, {}, "is not a regular file", 1},
        {{"--mqtt", "broker"}, {"UPFLOW_MQTT_PASSWORD=x"}, "a password without a user name", 2},
        {{"--mqtt", "broker", "--camera-id", "a/b"}, {}, "--camera-id: 'a/b' is not 1..64 letters", 2},
        {{"--mqtt", "broker", "--camera-id", "door+"}, {}, "--camera-id: 'door+' is not", 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {UPFLOW_REPLAY_BIN, "--scene", "noise", "--frames", "2"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = RunProcess(argv, "", c.environment);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret-words"), std::string::npos) << "the password was shown: " << r.err;
        EXPECT_EQ(r.out, "") << "ran although the options were bad";
    }
}

}  // namespace
}  // namespace upflow::tools::testing
