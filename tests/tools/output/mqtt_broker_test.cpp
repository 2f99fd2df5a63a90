// The MQTT publisher against a real broker (mosquitto) on a free loopback
// port, read by a real subscriber (mosquitto_sub): across a broker restart,
// and over TLS with certificates made here by openssl (a good CA, a wrong CA,
// a wrong password).
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The script does the whole run, and the test judges the files it leaves: out.jsonl holds what the
// replay printed, sub.txt what the subscriber received. Both are reduced to the same short text,
// such as "new 3 120,40 frame 12", and compared as ordered lists, so that a lost, extra, moved or
// altered event fails.
TEST(MqttBrokerTest, EventsReachASubscriberAcrossABrokerRestart) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    // The test skips when a program is missing, so a machine without the broker's packages does
    // not report a failure of the publisher.
    if (!HaveProgram("mosquitto") || !HaveProgram("mosquitto_sub") || !HaveProgram("mosquitto_pub")) {
        GTEST_SKIP() << "needs mosquitto and mosquitto-clients";
    }
    TempDir dir;
    constexpr int32_t kFrames = 40;
    WriteFile(dir.Path("clip.raw"), SceneClip("rising", kFrames));
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const ProcessResult r = RunProcess({"sh", kScripts + "mqtt_events.sh", std::to_string(port), dir.path(),
                                        UPFLOW_REPLAY_BIN, dir.Path("clip.raw")});
    // A failed script ends the test here, with the logs, since the checks below would only report
    // files that are missing or half written.
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("replay.err")) << ReadFile(dir.Path("broker.log"));

    // What the replay printed: its appear and leave events, in order.
    std::vector<std::string> expected;
    // With no frame line at all this stays -1 and fails the check for a count above 0 further
    // down.
    int64_t lastCount = -1;
    for (const nlohmann::json& line : ParseJsonLines(ReadFile(dir.Path("out.jsonl")))) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            // The tool prints "appear" and "leave" where its messages say "new" and "end"; the
            // printed words are translated here so that both lists use the words of the messages.
            expected.push_back(std::string(line["type"] == "appear" ? "new " : "end ") + line["id"].dump() + " " +
                               line["x"].dump() + "," + line["y"].dump() + " frame " + line["frame"].dump());
        }
        if (line["type"] == "frame") {
            lastCount = line["count"];
        }
    }
    // Without a lower bound, two empty lists would compare equal and the test would pass on a run
    // that had no events.
    ASSERT_GT(expected.size(), 10u);
    // What the subscriber got; QoS 1 may deliver a message again, and after
    // the broker's restart the publisher sends again every message it had in
    // flight, however many a busy machine left unacknowledged: each event is
    // taken once, where it first came (every event names its own frame).
    std::vector<std::string> received;
    std::set<std::string> seen;
    std::string lastObjects, lastAvailable;
    std::istringstream lines(ReadFile(dir.Path("sub.txt")));
    for (std::string line; std::getline(lines, line);) {
        // The offsets in these branches are the lengths of the topic and its space: 17 for
        // "test/cam1/events ", 18 for objects and 20 for available. A changed topic needs its
        // offset changed too.
        if (line.rfind("test/cam1/events ", 0) == 0) {
            const nlohmann::json event = nlohmann::json::parse(line.substr(17));
            // The whole line is the key, and a set is needed because messages sent again after a
            // restart can arrive behind newer ones, where comparing with the previous line would
            // miss them.
            if (!seen.insert(line).second) {
                continue;
            }
            received.push_back(event["type"].get<std::string>() + " " + event["id"].dump() + " " +
                               event["box"]["x"].dump() + "," + event["box"]["y"].dump() + " frame " +
                               event["frame"].dump());
            EXPECT_TRUE(event["start"].is_number()) << line;
            // The end time must be null in a "new" message and filled in an "end" message;
            // comparing the two booleans checks both directions.
            EXPECT_EQ(event["end"].is_null(), event["type"] == "new") << line;
        } else if (line.rfind("test/cam1/objects ", 0) == 0) {
            // Later lines overwrite earlier ones, so what remains is the last count sent, and a
            // repeated delivery does no harm.
            lastObjects = line.substr(18);
        } else if (line.rfind("test/cam1/available ", 0) == 0) {
            lastAvailable = line.substr(20);
        }
    }
    EXPECT_EQ(received, expected);
    // The objects held at the end left ("reason":"shutdown"), so the retained
    // count is 0 once the tool is offline, not the last frame's.
    EXPECT_GT(lastCount, 0);
    EXPECT_EQ(lastObjects, "0");
    EXPECT_EQ(lastAvailable, "offline");
}

// One run of the script covers three clients, whose results lie in files named good, wrongca and
// wrongpass with the endings .status, .err and .out. The good one must deliver its events; the
// other two must exit with 1, say why, and print no event.
TEST(MqttTlsTest, VerifiedBrokerOnlyAndRefusedCredentialsEndTheRun) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    for (const char* program : {"mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd", "openssl"}) {
        if (!HaveProgram(program)) {
            GTEST_SKIP() << "needs " << program;
        }
    }
    TempDir dir;
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const ProcessResult r =
        RunProcess({"sh", kScripts + "mqtt_tls.sh", std::to_string(port), dir.path(), UPFLOW_REPLAY_BIN});
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("broker.log"));

    EXPECT_EQ(ReadFile(dir.Path("good.status")), "0\n") << ReadFile(dir.Path("good.err"));
    int delivered = 0;
    for (const nlohmann::json& line : ParseJsonLines(ReadFile(dir.Path("good.out")))) {
        if (line["type"] == "appear") {
            // The message is matched as raw text from its topic onwards, so this also fixes the
            // order of the first three fields and the absence of spaces between them. Parsing the
            // JSON would lose both.
            const std::string expected = "tls/gate/events {\"type\":\"new\",\"id\":" + line["id"].dump() +
                                         ",\"eventId\":" + line["eventId"].dump();
            // This counts the appearances found anywhere in the subscriber's file, so neither
            // their order nor a repeated delivery matters here.
            delivered += ReadFile(dir.Path("sub.txt")).find(expected) != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GT(delivered, 3) << ReadFile(dir.Path("sub.txt"));

    struct Case {
        const char* name;
        const char* message;
    } failures[] = {
        {"wrongca", "TLS with 127.0.0.1"},
        {"wrongpass", "refused the credentials"},
    };
    for (const Case& c : failures) {
        const std::string err = ReadFile(dir.Path(std::string(c.name) + ".err"));
        EXPECT_EQ(ReadFile(dir.Path(std::string(c.name) + ".status")), "1\n") << c.name << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(err.find("words"), std::string::npos) << "the password was shown: " << err;
        // Refused before the first frame: nothing but the start line.
        EXPECT_EQ(ReadFile(dir.Path(std::string(c.name) + ".out")).find("appear"), std::string::npos) << c.name;
    }
    // The general TLS message could come from other handshake failures as well. This one shows
    // that the certificate check itself turned the broker down.
    EXPECT_NE(ReadFile(dir.Path("wrongca.err")).find("certificate verify failed"), std::string::npos)
        << ReadFile(dir.Path("wrongca.err"));
}

// Here the events come from the watch program beside a running daemon instead of from a replay.
// They are compared by event id and reason, without positions, and the same run also covers the
// discovery configs and the retained picture.
TEST(MqttBrokerTest, WatchBesideTheDaemonPublishesWhatItPrints) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    if (!HaveProgram("mosquitto") || !HaveProgram("mosquitto_sub") || !HaveProgram("mosquitto_pub")) {
        GTEST_SKIP() << "needs mosquitto and mosquitto-clients";
    }
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    TempDir dir;
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    // The private IPC namespace keeps System V IPC objects and POSIX message queues of the script
    // and its children apart from those of other processes on the machine, such as a daemon
    // already running there.
    const ProcessResult r = RunProcess({"unshare", "--ipc", "sh", kScripts + "mqtt_watch.sh", std::to_string(port),
                                        dir.path(), UPFLOWD_BIN, UPFLOW_WATCH_BIN, UPFLOW_FEED_BIN, "40"});
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("watch.err")) << ReadFile(dir.Path("daemon.log"));

    // What the watch printed, as the messages the subscriber must have got.
    std::vector<std::string> expected;
    for (const nlohmann::json& line : ParseJsonLines(ReadFile(dir.Path("watch.out")))) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            // An ordinary leave becomes "end ID" and one at the end of the run "end ID shutdown",
            // so a reason that is lost or added on the way shows as a difference.
            std::string message = std::string(line["type"] == "appear" ? "new " : "end ") +
                                  line["eventId"].get<std::string>();
            if (line.contains("reason")) {
                message += " ";
                message += line["reason"].get<std::string>();
            }
            expected.push_back(message);
        }
    }
    ASSERT_GT(expected.size(), 2u) << ReadFile(dir.Path("watch.out"));
    // The run has to end while an object is still held; otherwise the shutdown reason and the
    // final count of 0 would not be put to the test.
    EXPECT_NE(expected.back().find(" shutdown"), std::string::npos) << "nothing held at the end";
    std::vector<std::string> received;
    std::string lastObjects, previous;
    std::istringstream lines(ReadFile(dir.Path("sub.txt")));
    for (std::string line; std::getline(lines, line);) {
        // Only a repeat of the event line just before it is dropped. Since previous changes on
        // event lines alone, a count line arriving in between does not hide such a repeat.
        if (line.rfind("cams/cam-a/events ", 0) == 0 && line != previous) {
            previous = line;
            const nlohmann::json event = nlohmann::json::parse(line.substr(18));
            EXPECT_EQ(event["eventId"].get<std::string>().rfind("cam-a-", 0), 0u) << line;
            std::string seen = event["type"].get<std::string>() + " " + event["eventId"].get<std::string>();
            if (event.contains("reason")) {
                seen += " ";
                seen += event["reason"].get<std::string>();
            }
            received.push_back(seen);
        } else if (line.rfind("cams/cam-a/objects ", 0) == 0) {
            lastObjects = line.substr(19);
        }
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(lastObjects, "0");  // nothing stale left retained after the orderly end

    // Discovery: the four entities, retained. The picture: the last one
    // written, as JPEG, retained on the snapshot topic.
    std::istringstream configs(ReadFile(dir.Path("configs.txt")));
    int entities = 0;
    // The loop header counts the lines, one for each config, and each line is a topic, a space and
    // the JSON. A topic holding a space would break the split, which takes the first one.
    for (std::string line; std::getline(configs, line); ++entities) {
        const nlohmann::json config = nlohmann::json::parse(line.substr(line.find(' ') + 1));
        EXPECT_EQ(config["availability_topic"], "cams/cam-a/available") << line;
        EXPECT_EQ(config["device"]["model"], "upflow-watch") << line;
    }
    EXPECT_EQ(entities, 4);
    std::string lastPicture;
    for (const nlohmann::json& line : ParseJsonLines(ReadFile(dir.Path("watch.out")))) {
        // Not every appearance has a picture, so those without one are passed over and the last
        // path found is the one that the retained message must match.
        if (line["type"] == "appear" && line.contains("snapshot")) {
            lastPicture = line["snapshot"];
        }
    }
    ASSERT_FALSE(lastPicture.empty()) << "no frame was still in its slot for a snapshot";
    const std::string jpeg = ReadFile(dir.Path("last.jpg"));
    EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8") << "not a JPEG";
    // The comparison is wrapped in EXPECT_TRUE so that a failure prints the file's name and not
    // two binary pictures.
    EXPECT_TRUE(jpeg == ReadFile(dir.Path(lastPicture))) << "the retained picture is not " << lastPicture;
}

// The replay starts while no broker answers, and must keep its events until one does. Both sides
// are compared by event id, in order, so an event dropped during the wait or sent out of turn
// fails.
TEST(MqttBrokerTest, BrokerDownAtTheStartIsTriedAgainAndGetsEveryEvent) {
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
    for (int32_t i = 0; i < 40; ++i) {
        // The string gets its full size before the renderer writes through the raw pointer, which
        // cannot make it grow. The 40 frames then follow one another in the clip with nothing
        // between them.
        std::string frame(kFrameBytes, '\0');
        scene::RenderFrame(plan, i, reinterpret_cast<uint8_t*>(frame.data()));
        clip += frame;
    }
    WriteFile(dir.Path("clip.raw"), clip);
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const ProcessResult r = RunProcess({"sh", kScripts + "mqtt_late_broker.sh", std::to_string(port), dir.path(),
                                        UPFLOW_REPLAY_BIN, dir.Path("clip.raw")});
    const std::string err = ReadFile(dir.Path("replay.err"));
    ASSERT_EQ(r.status, 0) << r.err << err << ReadFile(dir.Path("broker.log"));

    std::vector<std::string> expected, notices;
    for (const nlohmann::json& line : ParseJsonLines(ReadFile(dir.Path("out.jsonl")))) {
        if (line["type"] == "appear" || line["type"] == "leave") {
            expected.push_back(std::string(line["type"] == "appear" ? "new " : "end ") +
                               line["eventId"].get<std::string>());
        } else if (line["type"] == "mqtt") {
            notices.push_back(line["state"]);
        }
    }
    ASSERT_GT(expected.size(), 4u);
    // The notices as they happened: down at the start, then through.
    EXPECT_EQ(notices, (std::vector<std::string>{"unreachable", "connected"}));
    EXPECT_EQ(err.find("in the clear"), std::string::npos) << "a loopback broker is not the network: " << err;
    std::vector<std::string> received;
    std::string previous;
    std::istringstream lines(ReadFile(dir.Path("sub.txt")));
    for (std::string line; std::getline(lines, line);) {
        // As in the watch test, only directly repeated event lines are dropped; 16 is the length
        // of "late/cam/events ".
        if (line.rfind("late/cam/events ", 0) == 0 && line != previous) {  // QoS 1 may repeat one
            previous = line;
            const nlohmann::json event = nlohmann::json::parse(line.substr(16));
            received.push_back(event["type"].get<std::string>() + " " + event["eventId"].get<std::string>());
        }
    }
    EXPECT_EQ(received, expected);
}

// One run of the script takes the whole table, five arguments for each case, and answers on its
// output with one line per case: name, exit status and seconds. The table is then walked a second
// time in the same order to judge these lines together with the files each case left.
TEST(MqttEndsInTimeTest, TimeoutAndSignalEndTheRunWithTlsAndWithout) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    for (const char* program : {"mosquitto", "mosquitto_pub", "openssl", "pgrep"}) {
        if (!HaveProgram(program)) {
            GTEST_SKIP() << "needs " << program;
        }
    }
    struct Case {
        const char* name;
        const char* mode;    // "timeout": --mqtt-timeout `seconds`; "term": SIGTERM once a frame is out
        const char* target;  // plain or tls broker, a silent port, or nothing listening
        bool tls;            // the tool asks for TLS
        int seconds;         // the timeout
        // The table expects 1 when the timeout ended the run and 130 when the signal did, so the
        // two endings cannot be taken for each other.
        int status;
        // The timeout cases get one second more than they asked for, 3.0 for 2 and 8.0 for 7. The
        // signal cases have 2.0 whatever their timeout is.
        double limit;        // seconds from the start (timeout) or the signal (term) to the exit
        const char* message;
        // A TLS client whose handshake the plain broker cuts short hears of
        // it either as OpenSSL's handshake error or as the bare closure,
        // whichever the library meets first; either message is the answer.
        const char* otherMessage = nullptr;
    };
    // These texts contain the number of seconds, so they belong to cases with just that timeout;
    // changing one means changing the other.
    const char* const kRefused2 = "did not answer within 2 s (--mqtt-timeout); the last attempt: Connection refused";
    const char* const kRefused7 = "did not answer within 7 s (--mqtt-timeout); the last attempt: Connection refused";
    const char* const kSilent = "the port took the connection but gave no MQTT answer";
    const char* const kClosed = "the connection closed before an MQTT answer (does the port speak what was asked?";
    const char* const kUnreachable = "cannot be reached: Connection refused; trying again";
    // A name also serves as the stem of the case's files and is read back with >>, so it must be
    // unique in the table and hold no spaces.
    const Case kCases[] = {
        {"nothing", "timeout", "nothing", false, 2, 1, 3.0, kRefused2},
        {"nothing-tls", "timeout", "nothing", true, 2, 1, 3.0, kRefused2},
        {"plain-to-tls", "timeout", "tls", false, 2, 1, 3.0, kClosed},
        {"tls-to-plain", "timeout", "plain", true, 2, 1, 3.0, "TLS with 127.0.0.1", kClosed},
        {"silent", "timeout", "silent", false, 2, 1, 3.0, kSilent},
        {"silent-tls", "timeout", "silent", true, 2, 1, 3.0, kSilent},
        {"nothing-later", "timeout", "nothing", false, 7, 1, 8.0, kRefused7},
        {"nothing-tls-later", "timeout", "nothing", true, 7, 1, 8.0, kRefused7},
        {"silent-tls-later", "timeout", "silent", true, 7, 1, 8.0, kSilent},
        {"term-nothing", "term", "nothing", false, 2, 130, 2.0, kUnreachable},
        {"term-nothing-tls", "term", "nothing", true, 2, 130, 2.0, kUnreachable},
        {"term-plain", "term", "plain", false, 2, 130, 2.0, "connected to 127.0.0.1"},
        {"term-tls", "term", "tls", true, 2, 130, 2.0, "connected to 127.0.0.1"},
        {"term-plain-to-tls", "term", "tls", false, 2, 130, 2.0, "the connection closed before an MQTT answer"},
        {"term-silent-tls", "term", "silent", true, 2, 130, 2.0, ""},
    };
    TempDir dir;
    scene::SceneSpec plan;
    scene::BuiltinScene("rising", plan);
    // A single frame is enough input, since these cases are about how a run ends and not about its
    // events. The script is told the frame's size in bytes as an argument.
    std::string frame(kFrameBytes, '\0');
    scene::RenderFrame(plan, 0, reinterpret_cast<uint8_t*>(frame.data()));
    WriteFile(dir.Path("clip.raw"), frame);
    std::vector<std::string> argv = {"sh", kScripts + "mqtt_ends_in_time.sh", dir.path(), UPFLOW_REPLAY_BIN,
                                     std::to_string(kFrameBytes)};
    // Four ports, as many as the table has kinds of target: plain, tls, silent and nothing. They
    // are passed by position, ahead of the cases.
    for (int i = 0; i < 4; ++i) {
        const int port = FreeLoopbackPort();
        ASSERT_GT(port, 0);
        argv.push_back(std::to_string(port));
    }
    for (const Case& c : kCases) {
        // The script can tell the cases apart only by counting in fives, so a field added here has
        // to be added to its reading of the arguments as well.
        argv.insert(argv.end(), {c.name, c.mode, c.target, c.tls ? "yes" : "no", std::to_string(c.seconds)});
    }
    const ProcessResult r = RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("tls.log"));
    std::istringstream results(r.out);
    for (const Case& c : kCases) {
        std::string name;
        int status = -1;
        double seconds = -1.0;
        // A line that is missing or cannot be read ends the test, because results are matched to
        // cases by position and those after it could not be assigned.
        ASSERT_TRUE(results >> name >> status >> seconds) << r.out;
        ASSERT_EQ(name, c.name);
        const std::string err = ReadFile(dir.Path(name + ".err"));
        EXPECT_EQ(status, c.status) << name << ": " << err;
        EXPECT_LE(seconds, c.limit) << name << ": " << err;
        // Most cases have a single accepted text, and the null check keeps find from being called
        // with no string for them.
        EXPECT_TRUE(err.find(c.message) != std::string::npos ||
                    (c.otherMessage != nullptr && err.find(c.otherMessage) != std::string::npos))
            << name << ": " << err;
        // This picks the three cases with a timeout of 7 seconds. Only the main message is looked
        // for in their end line, so a case with a second accepted text would need that handled
        // here.
        if (std::string(c.mode) == "timeout" && c.seconds > 5) {
            // Past the start: the run's own end line says why it ended.
            const std::vector<nlohmann::json> lines = ParseJsonLines(ReadFile(dir.Path(name + ".out")));
            ASSERT_FALSE(lines.empty()) << name;
            EXPECT_EQ(lines.back()["type"], "end") << name;
            EXPECT_EQ(lines.back()["interrupted"], false) << name;
            // The default for a missing "error" makes this expectation fail with the line printed,
            // where a plain lookup on the constant object would not be allowed.
            EXPECT_NE(lines.back().value("error", "").find(c.message), std::string::npos) << lines.back().dump();
        }
    }
}

// The warning has to appear exactly once in two places, as text on the error output and as an
// "mqtt" line with the state "plaintext" right after the start line.
TEST(MqttOptionsTest, PlainMqttAcrossTheNetworkWarnsOnceAtTheStart) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    // Running true in a new network namespace tries out whether this user may create one at all,
    // before the result of the real run depends on it.
    if (RunProcess({"unshare", "--net", "true"}).status != 0) {
        GTEST_SKIP() << "needs a private network namespace (root)";
    }
    // In a network namespace of its own the documentation address is off
    // this machine and unreachable. Five frames have no event to deliver,
    // so the run ends at once, and well.
    const ProcessResult r = RunProcess({"unshare", "--net", UPFLOW_REPLAY_BIN, "--scene", "rising", "--frames", "5",
                                        "--no-progress", "--mqtt", "192.0.2.7"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The option gave no port, so the expected text also shows that 1883 was filled in.
    const std::string warning = "events go to 192.0.2.7:1883 in the clear";
    const size_t first = r.err.find(warning);
    ASSERT_NE(first, std::string::npos) << r.err;
    // The second search starts one character after the first hit, so it finds a later copy and not
    // the same one.
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "warned more than once: " << r.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    // The next lines index 0 and 1, which is only valid once two lines are known to be there.
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["type"], "start");
    EXPECT_EQ(lines[1]["type"], "mqtt") << "not right after the start line: " << r.out;
    EXPECT_EQ(lines[1]["state"], "plaintext");
    int warnings = 0;
    for (const nlohmann::json& line : lines) {
        warnings += line["type"] == "mqtt" && line["state"] == "plaintext" ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1) << r.out;
}

// Each case adds its options to the same short replay and must end with the expected status, a
// message naming the fault, and nothing printed. There is no skip for a build without
// libmosquitto, so the options must be checked there in the same way.
TEST(MqttOptionsTest, BadBrokerOrCredentialsAreRefusedBeforeAnythingRuns) {
    TempDir dir;
    WriteFile(dir.Path("creds"), "username=cam\npassword=secret-words\nbogus line\n");
    ASSERT_EQ(chmod(dir.Path("creds").c_str(), 0600), 0);
    // A secret other users can read is refused, whatever it holds, with the mend.
    WriteFile(dir.Path("open-creds"), "username=cam\npassword=secret-words\n");
    ASSERT_EQ(chmod(dir.Path("open-creds").c_str(), 0640), 0);
    struct Case {
        std::vector<std::string> args;
        // Entries have the form NAME=value and are handed to RunProcess for that one run, so a
        // password set for one case does not reach the next.
        std::vector<std::string> environment;
        std::string message;
        // The table keeps two kinds of refusal apart: 2 for options that are wrong or do not fit
        // together, 1 for a named file that cannot be used, for example one that is missing or
        // readable by others.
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
        {{"--mqtt", "192.0.2.7"}, {"UPFLOW_MQTT_USERNAME=cam", "UPFLOW_MQTT_PASSWORD=secret-words"},
         "in clear; use TLS (--mqtt-cafile FILE or mqtts://) or add --mqtt-allow-plaintext-password", 2},
        {{"--mqtt", "mqtts://broker"}, {}, "asks for TLS: give the broker's CA with --mqtt-cafile FILE", 2},
        {{"--mqtt", "broker", "--mqtt-cafile", dir.Path("none.crt")}, {}, "--mqtt-cafile: cannot read", 1},
        {{"--mqtt", "broker", "--mqtt-cafile", dir.Path("creds"), "--mqtt-cert", dir.Path("creds")}, {},
         "--mqtt-cert and --mqtt-key: give both or neither", 2},
        {{"--mqtt", "broker", "--mqtt-cafile", dir.Path("creds"), "--mqtt-cert", dir.Path("creds"), "--mqtt-key",
          dir.Path("open-creds")}, {}, "--mqtt-key: ", 1},
        {{"--mqtt", "broker", "--camera-id", "door+"}, {}, "--camera-id: 'door+' is not", 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {UPFLOW_REPLAY_BIN, "--scene", "noise", "--frames", "2"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = RunProcess(argv, "", c.environment);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Both credential files and the environment case use this same password, so one search
        // covers them all. The other cases pass it trivially.
        EXPECT_EQ(r.err.find("secret-words"), std::string::npos) << "the password was shown: " << r.err;
        // Not even a start line may be printed, which shows that the refusal came before the run
        // began.
        EXPECT_EQ(r.out, "") << "ran although the options were bad";
    }
}

}  // namespace
}  // namespace upflow::tools::testing
