// The tools under faults: a FIFO as input, a signal while the input is quiet,
// a full disk under the outputs, a truncated video, and docs/running.md's feed
// command when the clip is missing. Every child runs under `timeout`, so a
// hang fails the test instead of stalling it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scene/scene_generator.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

namespace fs = std::filesystem;

const std::string kReplay = UPFLOW_REPLAY_BIN;
const std::string kFeed = UPFLOW_FEED_BIN;
const std::string kUpflowd = UPFLOWD_BIN;

class ToolFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("ffmpeg") || !HaveProgram("mkfifo")) {
            GTEST_SKIP() << "needs ffmpeg and mkfifo";
        }
    }
    // The rising scene as a lossless video (36 frames) and as one PGM.
    void MakeInputs() {
        const std::string raw = SceneClip("rising", 36);
        WriteFile(dir_.Path("clip.raw"), raw);
        WriteFile(dir_.Path("one.pgm"), "P5\n480 272\n255\n" + raw.substr(0, kFrameBytes));
        const ProcessResult made = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo",
                                               "-pix_fmt", "gray", "-video_size", "480x272", "-framerate", "25",
                                               "-i", dir_.Path("clip.raw"), "-c:v", "ffv1", dir_.Path("clip.mkv")});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // Runs a shell script with the programs and the folder as $1..$4.
    ProcessResult Shell(const std::string& script) {
        return RunProcess({"sh", "-c", script, "sh", kReplay, dir_.path(), kFeed, kUpflowd});
    }

    TempDir dir_;
};

std::vector<std::string> FrameLines(const std::string& out) {
    std::vector<std::string> frames;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"type\":\"frame\"") != std::string::npos) {
            frames.push_back(line);
        }
    }
    return frames;
}

TEST_F(ToolFaultsTest, FifoWithoutExtensionLosesNoBytes) {
    MakeInputs();
    for (const char* input : {"clip.mkv", "one.pgm"}) {
        const ProcessResult file = RunProcess({kReplay, dir_.Path(input), "--no-progress"});
        ASSERT_EQ(file.status, 0) << file.err;
        const ProcessResult fifo = Shell(std::string("cd \"$2\" && rm -f fifo && mkfifo fifo && ") +
                                         "(cat " + input + " > fifo &) && timeout -s KILL 120 \"$1\" fifo --no-progress");
        ASSERT_EQ(fifo.status, 0) << input << ": " << fifo.err;
        EXPECT_EQ(FrameLines(fifo.out), FrameLines(file.out)) << input;
        EXPECT_EQ(FrameLines(fifo.out).size(), std::string(input) == "one.pgm" ? 1u : 36u);
    }
}

TEST_F(ToolFaultsTest, SignalEndsAWaitOnAQuietFifoAndLeavesNoFfmpeg) {
    MakeInputs();
    struct Case {
        bool writer;  // a few bytes of the video, then silence: ffmpeg waits on the FIFO; else nobody opens it
        const char* signal;
    } cases[] = {
        {false, "TERM"},
        {false, "INT"},
        {true, "TERM"},
        {true, "INT"},
    };
    for (const Case& c : cases) {
        // tests/tools/fifo_signal.sh says what it prints.
        const ProcessResult r = RunProcess({"sh", std::string(UPFLOW_SOURCE_DIR) + "/tests/tools/fifo_signal.sh",
                                            kReplay, dir_.path(), c.writer ? "quiet" : "none", c.signal});
        const std::string label = std::string(c.writer ? "quiet writer, SIG" : "no writer, SIG") + c.signal;
        EXPECT_EQ(r.status, 130) << label << ": " << r.err;
        EXPECT_NE(r.out.find("alive=no"), std::string::npos) << label << ": " << r.out;
        if (c.writer) {
            EXPECT_EQ(r.out.find("ffmpeg=-"), std::string::npos) << label << ": ffmpeg never started";
            EXPECT_NE(r.out.find("\"interrupted\":true"), std::string::npos) << label << ": " << r.out;
        }
    }
}

TEST_F(ToolFaultsTest, FullDiskLeavesNoTruncatedOutputAndSaysWhy) {
    if (RunProcess({"unshare", "--mount", "true"}).status != 0) {
        GTEST_SKIP() << "needs a private mount namespace (root) for a small tmpfs";
    }
    struct Case {
        const char* args;
        const char* size;  // of the disk: some of the output fits on it
    } cases[] = {
        {"--dump disk/trace", "400k"},
        {"--annotate disk/clip.mp4", "16k"},
        {"--annotate disk/clip.gif", "400k"},
        {"--annotate disk/frames/", "400k"},
    };
    for (const Case& c : cases) {
        const std::string script =
            std::string("cd \"$2\" && mkdir -p disk && unshare --mount sh -c '"
                        "mount -t tmpfs -o size=") + c.size + " tmpfs disk || exit 99; "
            "timeout -s KILL 120 \"$1\" --scene demo --no-progress " + c.args + " >/dev/null; s=$?; "
            "find disk -mindepth 1 -printf \"%P %s\\n\"; exit $s' sh \"$1\"";
        const ProcessResult r = Shell(script);
        if (r.status == 99) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        EXPECT_EQ(r.status, 1) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << c.args << ": " << r.err;
        // What is left: whole files under their final names, nothing else.
        std::istringstream listing(r.out);
        for (std::string line; std::getline(listing, line);) {
            EXPECT_EQ(line.find("partial"), std::string::npos) << c.args << ": " << line;
            const std::string name = line.substr(0, line.find(' '));
            const long size = std::stol(line.substr(line.find(' ') + 1));
            if (name.find("mask_") != std::string::npos) {
                EXPECT_EQ(size, 130575) << name;
            } else if (name.find("flow_") != std::string::npos) {
                EXPECT_EQ(size, 1044480) << name;
            } else {
                EXPECT_TRUE(name == "trace" || name == "frames" || name == "trace/index.jsonl" ||
                            name == "trace/index.incomplete.jsonl")
                    << c.args << " left " << line;
            }
        }
        if (std::string(c.args).rfind("--dump", 0) == 0) {
            // The dump folder says it is incomplete: in its index's last line,
            // or, with no room for that line, in the index's name.
            EXPECT_TRUE(r.out.find("trace/index.jsonl ") != std::string::npos ||
                        r.out.find("trace/index.incomplete.jsonl ") != std::string::npos)
                << r.out;
        }
    }
}

// Standard output is the tools' product: a write that fails is an error with
// the system's reason, except a reader that has gone (`| head`), which ends
// the run quietly as it ends cat.
TEST_F(ToolFaultsTest, EveryWriteToStandardOutputIsChecked) {
    const bool canMount = RunProcess({"unshare", "--mount", "true"}).status == 0;
    struct Case {
        const char* what;
        const char* command;  // $1 is upflow-replay; its status goes last on standard error
        bool needsMount;
        const char* status;
        const char* says;     // on standard error ("" for nothing at all)
    } cases[] = {
        {"full device", "\"$1\" --scene demo --no-progress > /dev/full; echo status=$? >&2", false, "status=1",
         "upflow-replay: error: cannot write standard output: No space left on device\n"},
        {"small disk", "\"$1\" --scene demo --no-progress > disk/out.jsonl; echo status=$? >&2", true, "status=1",
         "upflow-replay: error: cannot write standard output: No space left on device\n"},
        // Endless frames, so the output outgrows any pipe buffer.
        {"closed pipe", "(\"$1\" --format raw --no-progress /dev/zero; echo status=$? >&2) | head -n 1 > /dev/null", false,
         "status=141", ""},
    };
    for (const Case& c : cases) {
        if (c.needsMount && !canMount) {
            continue;
        }
        const std::string script =
            std::string("cd \"$2\" && mkdir -p disk && ") + (c.needsMount ? "unshare --mount " : "") + "sh -c '" +
            (c.needsMount ? "mount -t tmpfs -o size=16k tmpfs disk || exit 99; " : "") + c.command +
            "' sh \"$1\"";
        const ProcessResult r = Shell(script);
        ASSERT_NE(r.status, 99) << "cannot mount a tmpfs here";
        EXPECT_EQ(r.err, std::string(c.says) + c.status + "\n") << c.what;
    }
}

TEST_F(ToolFaultsTest, FailedRunEndsItsOutputWithAnEndLineThatSaysWhy) {
    if (RunProcess({"unshare", "--mount", "true"}).status != 0) {
        GTEST_SKIP() << "needs a private mount namespace (root) for a small tmpfs";
    }
    const ProcessResult r = Shell(
        "cd \"$2\" && mkdir -p disk && unshare --mount sh -c '"
        "mount -t tmpfs -o size=16k tmpfs disk || exit 99; "
        "timeout -s KILL 120 \"$1\" --scene demo --no-progress --annotate disk/clip.mp4' sh \"$1\"");
    ASSERT_NE(r.status, 99) << "cannot mount a tmpfs here";
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.front()["type"], "start");
    const nlohmann::json& end = lines.back();
    ASSERT_EQ(end["type"], "end") << end.dump();
    ASSERT_TRUE(end.contains("error")) << end.dump();
    const std::string why = end["error"];
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_NE(r.err.find("upflow-replay: error: " + why), std::string::npos) << r.err;
}

TEST_F(ToolFaultsTest, TruncatedVideoSaysItEndedEarly) {
    MakeInputs();
    const ProcessResult made = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", dir_.Path("clip.mkv"),
                                           "-pix_fmt", "yuv420p", "-g", "1", "-movflags", "+faststart", dir_.Path("full.mp4")});
    ASSERT_EQ(made.status, 0) << made.err;
    // Every frame a key frame: a cut anywhere leaves the frames before it whole.
    const std::string whole = ReadFile(dir_.Path("full.mp4"));
    WriteFile(dir_.Path("cut.mp4"), whole.substr(0, whole.size() * 6 / 10));

    const ProcessResult full = RunProcess({kReplay, dir_.Path("full.mp4"), "--no-progress"});
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_NE(full.out.find("\"endedEarly\":false"), std::string::npos) << full.out;

    const ProcessResult cut = RunProcess({kReplay, dir_.Path("cut.mp4"), "--no-progress"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const std::string key = "{\"type\":\"end\",\"frames\":";
    const size_t at = cut.out.find(key);
    ASSERT_NE(at, std::string::npos) << cut.out;
    const std::string end = cut.out.substr(at, cut.out.find('\n', at) - at);
    const std::string frames = std::to_string(std::stoi(end.substr(key.size())));
    EXPECT_LT(std::stoi(frames), 36);
    EXPECT_NE(end.find("\"endedEarly\":true,\"expectedFrames\":36"), std::string::npos) << end;
    EXPECT_NE(cut.err.find("the input ended early, after " + frames + " of 36 frames"), std::string::npos)
        << cut.err;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// docs/running.md shows one command for upflowd with the feed; its status must be
// the feed's, so a missing clip is a failure.
TEST_F(ToolFaultsTest, ReadmeFeedCommandKeepsTheFeedsStatus) {
    if (RunProcess({"unshare", "--ipc", "true"}).status != 0) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    std::ifstream readme(fs::path(UPFLOW_SOURCE_DIR) / "docs" / "running.md");
    std::string command;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("unshare --ipc sh -c '", 0) == 0) {
            command = line;
        }
    }
    ASSERT_FALSE(command.empty()) << "the feed command of docs/running.md is gone";
    MakeInputs();
    // The page runs from the source tree with the release build.
    const std::string bin = fs::path(kFeed).parent_path().string();
    command = ReplaceAll(command, "build/bin", bin);
    command = ReplaceAll(command, "--annotate out/clip.mp4", "--annotate clip-out.mp4");
    for (const auto& [clip, status] : {std::pair<std::string, int>{"missing.mp4", 1}, {"clip.mkv", 0}}) {
        const std::string run = ReplaceAll(command, "clip.mp4 --fps", clip + " --fps");
        const ProcessResult r = RunProcess({"sh", "-c", "cd \"$1\" && " + run, "sh", dir_.path()});
        EXPECT_EQ(r.status, status) << clip << ": " << r.err;
    }
}

// What --version and --help print is output like any other: when it cannot
// be written (standard output on /dev/full) the tool says so and fails. The
// same command with a pipe shows that each answers at all. upflow-soak's
// samples too: a soak whose figures are lost stops at once and fails.
TEST(ToolOutputTest, AnswersAndSamplesThatCannotBeWrittenFail) {
    struct Case {
        std::string program;
        const char* name;
    } const kCases[] = {
        {kFeed, "upflow-feed"},
        {kReplay, "upflow-replay"},
        {UPFLOW_WATCH_BIN, "upflow-watch"},
        {UPFLOW_SOAK_BIN, "upflow-soak"},
        {kUpflowd, "upflowd"},
    };
    for (const Case& c : kCases) {
        for (const char* flag : {"--version", "--help"}) {
            SCOPED_TRACE(std::string(c.name) + " " + flag);
            const ProcessResult answered = RunProcess({c.program, flag});
            EXPECT_EQ(answered.status, 0) << answered.err;
            EXPECT_NE(answered.out.find(std::string(flag) == "--version" ? c.name : "--help"), std::string::npos)
                << answered.out;
            const ProcessResult full = RunProcess({"sh", "-c", "exec \"$0\" \"$1\" >/dev/full", c.program, flag});
            EXPECT_EQ(full.status, 1) << full.err;
            EXPECT_NE(full.err.find(std::string(c.name) + ": error: cannot write standard output: No space left"),
                      std::string::npos)
                << full.err;
        }
    }
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "the soak's samples need a private IPC namespace";
    }
    TempDir dir;
    const ProcessResult soak = RunProcess(
        {"unshare", "--ipc", "sh", "-c",
         "cd \"$1\" || exit 91; \"$2\" >daemon.log 2>&1 & d=$!; trap 'kill $d 2>/dev/null' EXIT; "
         "i=0; until grep -q 'shm success!' daemon.log; do i=$((i+1)); [ $i -gt 2400 ] && exit 90; sleep 0.05; done; "
         "timeout -s KILL 120 \"$3\" --pid $d --frames 100000 --sample-every 10 >/dev/full",
         "sh", dir.path(), kUpflowd, UPFLOW_SOAK_BIN});
    EXPECT_EQ(soak.status, 1) << soak.err;
    EXPECT_NE(soak.err.find("upflow-soak: error: cannot write standard output: No space left on device"),
              std::string::npos)
        << soak.err;
}

}  // namespace
}  // namespace upflow::tools::testing
