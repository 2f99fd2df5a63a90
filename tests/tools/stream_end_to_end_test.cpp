// Network streams end to end: real servers on loopback (a small HTTP server
// that asks for a password, ffmpeg serving a live pattern, a server that
// accepts and says nothing), upflow-replay reading them, and a stand-in for
// ffmpeg on PATH that notes every decoder started, its pid and its arguments.
// The scripts that drive them are files in stream/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "scene/scene_generator.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

const std::string kReplay = UPFLOW_REPLAY_BIN;
const std::string kScripts = UPFLOW_SOURCE_DIR "/tests/tools/stream/";

constexpr int32_t kSceneFrames = 36;
const std::string kUser = "cam";
const std::string kPassword = "pa:ss w0rd!";

// The records published per frame, with their ids and ages in frames; the
// ages in seconds differ (a stream runs on the wall clock).
std::vector<std::string> PublishedPerFrame(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> frames;
    for (const nlohmann::json& line : lines) {
        if (line["type"] == "frame") {
            nlohmann::json objects = line["objects"];
            for (nlohmann::json& o : objects) {
                o.erase("ageSeconds");
            }
            frames.push_back(objects.dump());
        }
    }
    return frames;
}

std::vector<nlohmann::json> LinesOfType(const std::vector<nlohmann::json>& lines, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& line : lines) {
        if (line["type"] == type) {
            out.push_back(line);
        }
    }
    return out;
}

class StreamEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("ffmpeg") || !HaveProgram("/usr/bin/python3")) {
            GTEST_SKIP() << "needs ffmpeg and python3";
        }
    }
    // The rising scene, lossless, in a container that streams: scene.nut
    // decodes to the scene's very frames.
    bool MakeSceneClip() {
        std::string raw;
        for (const std::string& f : SceneFrames("rising", kSceneFrames)) {
            raw += f;
        }
        WriteFile(dir_.Path("scene.raw"), raw);
        return RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                           "480x272", "-r", "12.5", "-i", dir_.Path("scene.raw"), "-c:v", "ffv1", "-f", "nut",
                           dir_.Path("scene.nut")})
                   .status == 0;
    }
    // tests/tools/stream/NAME.sh, on the test's folder and the replay; the
    // scripts share stream/helpers.sh and the server stream/server.py.
    ProcessResult Script(const std::string& name, const std::vector<std::string>& environment = {}) {
        return RunProcess({"bash", kScripts + name + ".sh", dir_.path(), kReplay}, "",
                          environment);
    }
    TempDir dir_;
};

TEST_F(StreamEndToEndTest, StreamGivesTheEventsOfTheSameFramesFromAFileAndKeepsItsPasswordHidden) {
    ASSERT_TRUE(MakeSceneClip());
    const ProcessResult file = RunProcess({kReplay, dir_.Path("scene.nut"), "--no-progress"});
    ASSERT_EQ(file.status, 0) << file.err;

    const ProcessResult stream = Script("password_stream",
                                        {"UPFLOW_STREAM_USERNAME=" + kUser, "UPFLOW_STREAM_PASSWORD=" + kPassword});
    ASSERT_EQ(stream.status, 0) << stream.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(stream.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["fps"], 12.5);
    EXPECT_EQ(lines.front()["fpsFrom"], "source");
    EXPECT_EQ(PublishedPerFrame(lines), PublishedPerFrame(ParseJsonLines(file.out)));
    EXPECT_GT(LinesOfType(lines, "appear").size(), 0u) << "the scene shows nothing to compare";
    EXPECT_TRUE(LinesOfType(lines, "source").empty()) << stream.out;

    // The server had the credentials; no output and no decoder's argument
    // vector (what the process list shows) had them.
    EXPECT_NE(ReadFile(dir_.Path("port.auth")).find("ok"), std::string::npos);
    const std::string decoders = ReadFile(dir_.Path("decoders"));
    EXPECT_NE(decoders.find("concat"), std::string::npos) << decoders;
    for (const std::string& shown : {stream.out, stream.err, decoders}) {
        EXPECT_EQ(shown.find("w0rd"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("w0rd"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("cam:"), std::string::npos) << shown;
    }
    EXPECT_EQ(decoders.find("127.0.0.1"), std::string::npos) << decoders;
}

TEST_F(StreamEndToEndTest, ServerKilledMidStreamIsReportedAndRejoinedWithNoDecoderLeftBehind) {
    const ProcessResult r = Script("killed_server");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    const std::vector<nlohmann::json> source = LinesOfType(lines, "source");
    ASSERT_EQ(source.size(), 2u) << r.out;
    EXPECT_EQ(source[0]["state"], "lost");
    EXPECT_EQ(source[0]["reason"], "the stream ended");
    EXPECT_GE(source[0]["frame"].get<int64_t>(), 20);
    EXPECT_EQ(source[1]["state"], "reconnected");
    EXPECT_EQ(source[1]["frame"], source[0]["frame"]);
    EXPECT_GT(source[1]["gapSeconds"].get<double>(), 0.0);
    EXPECT_TRUE(source[1]["framesLost"].is_number()) << source[1];
    EXPECT_EQ(LinesOfType(lines, "frame").size(), 150u);
    EXPECT_EQ(LinesOfType(lines, "end").at(0)["frames"], 150);
    EXPECT_NE(r.err.find("source: lost"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("source: reconnected"), std::string::npos) << r.err;
}

TEST_F(StreamEndToEndTest, ObjectsOutlivingTheirHoldDuringAGapLeaveForTheGap) {
    ASSERT_TRUE(MakeSceneClip());
    // The scene twice, the second time after a refused attempt: a gap of
    // about 3 s (pauses of 1 s and 2 s) against a hold of 1 s.
    const ProcessResult r = Script("gap_longer_than_hold",
                                   {"UPFLOW_STREAM_USERNAME=" + kUser, "UPFLOW_STREAM_PASSWORD=" + kPassword});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    const std::vector<nlohmann::json> source = LinesOfType(lines, "source");
    ASSERT_EQ(source.size(), 2u) << r.out;
    EXPECT_EQ(source[1]["state"], "reconnected");
    EXPECT_EQ(source[1]["frame"], kSceneFrames);
    EXPECT_EQ(source[1]["attempts"], 2);
    EXPECT_GT(source[1]["gapSeconds"].get<double>(), 2.0);
    // What was tracked at the drop leaves on the first frame after it, for the gap.
    std::vector<nlohmann::json> gapLeaves;
    for (const nlohmann::json& leave : LinesOfType(lines, "leave")) {
        if (leave.contains("reason") && leave["reason"] == "shutdown") {
            EXPECT_EQ(leave["frame"], 71) << "a shutdown leave comes after the last frame: " << leave;
        } else if (leave.contains("reason")) {
            EXPECT_EQ(leave["reason"], "gap") << leave;
            EXPECT_EQ(leave["frame"], kSceneFrames) << leave;
            gapLeaves.push_back(leave);
        }
    }
    EXPECT_FALSE(gapLeaves.empty()) << r.out;
    EXPECT_EQ(LinesOfType(lines, "end").at(0)["frames"], 72);
}

TEST_F(StreamEndToEndTest, ServerThatAcceptsAndSendsNothingIsCaughtByTheStallTimeout) {
    const ProcessResult r = Script("silent_server");
    EXPECT_EQ(r.status, 130) << r.err;  // ended by the signal, not by itself
    EXPECT_NE(r.err.find("cannot open http://127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(no frame for 1 s); next attempt in 2 s"), std::string::npos) << r.err;
}

TEST(StreamOptionsTest, BadCredentialsAndOptionsAreRefusedBeforeAnyConnection) {
    TempDir dir;
    WriteFile(dir.Path("open.cred"), "username=cam\npassword=geheim1\n");
    ::chmod(dir.Path("open.cred").c_str(), 0644);
    WriteFile(dir.Path("typo.cred"), "username=cam\npasswort=geheim1\n");
    ::chmod(dir.Path("typo.cred").c_str(), 0600);
    // Port 9 on loopback: nothing would answer, and nothing is tried.
    const std::string url = "http://127.0.0.1:9/cam.ts";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{url, "--stream-credentials", dir.Path("open.cred")}, 1, "chmod"},
        {{url, "--stream-credentials", dir.Path("typo.cred")}, 1, "line 2 is neither username=... nor password=..."},
        {{"http://cam:geheim1@127.0.0.1:9/cam.ts"}, 2, "the address carries a user name or password"},
        {{"--scene", "demo", "--stream-credentials", dir.Path("typo.cred")}, 2, "needs a network stream"},
        {{url, "--stall-timeout", "0"}, 2, "--stall-timeout: must lie between 0.5 and 3600 seconds"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), kReplay);
        const ProcessResult r = RunProcess(argv);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("geheim1"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace upflow::tools::testing
