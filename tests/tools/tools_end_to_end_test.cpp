// upflow-replay and upflow-feed as their users run them: real processes,
// files made here, and upflowd in a private IPC namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "scene/scene_generator.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

namespace fs = std::filesystem;

const std::string kReplay = UPFLOW_REPLAY_BIN;
const std::string kFeed = UPFLOW_FEED_BIN;
const std::string kUpflowd = UPFLOWD_BIN;

// The rising scene, short: its object is confirmed and tracked several times.
constexpr int32_t kSceneFrames = 36;

// Puts `before` and `after` round each frame, not between frames. That is enough to turn bare
// pictures into a Y4M body, with "FRAME\n" in front of each and, for colour, the chroma planes
// behind.
std::string Join(const std::vector<std::string>& frames, const std::string& before = "",
                 const std::string& after = "") {
    std::string out;
    for (const std::string& f : frames) {
        out += before + f + after;
    }
    return out;
}

// What was published, frame by frame: the records and nothing about time.
std::vector<std::string> PublishedPerFrame(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> frames;
    for (const nlohmann::json& line : lines) {
        // The lines are const, and on a const object operator[] does not add a missing key but
        // requires it to be there, so each line must carry a "type".
        if (line["type"] != "frame") {
            continue;
        }
        // A frame without objects still gives an entry, such as "3:", so the length of the result
        // is the number of frame lines and a lost frame shows up in a comparison.
        std::string text = std::to_string(line["frame"].get<int64_t>()) + ":";
        for (const nlohmann::json& o : line["objects"]) {
            // The numbers are compared as their JSON text, so two runs agree only when they print
            // the same digits, fillRatio included. Ids, ages and times are left out, which lets
            // runs at different frame rates compare equal.
            text += " [" + o["x"].dump() + "," + o["y"].dump() + "," + o["width"].dump() + "," +
                    o["height"].dump() + "," + o["pixelCount"].dump() + "," + o["fillRatio"].dump() + "]";
        }
        frames.push_back(text);
    }
    return frames;
}

int CountType(const std::vector<nlohmann::json>& lines, const char* type) {
    int n = 0;
    for (const nlohmann::json& line : lines) {
        n += line["type"] == type ? 1 : 0;
    }
    return n;
}

// The last frame line (the objects still held at the end leave after it).
nlohmann::json LastFrameLine(const std::vector<nlohmann::json>& lines) {
    // Searches from the back because the leave events of the shutdown and the end line follow the
    // last frame line.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if ((*it)["type"] == "frame") {
            return *it;
        }
    }
    // With no frame line the caller gets a value that still has a "type", so a check of that key
    // fails with a readable message.
    return nlohmann::json::object({{"type", "none"}});
}

// gtest builds a new fixture for each test, so every test starts with its own empty folder, and
// the files it makes go when the fixture does.
class ToolsEndToEndTest : public ::testing::Test {
protected:
    ProcessResult Replay(std::vector<std::string> args, const std::string& stdinPath = "") {
        // args is taken by value so that the program can be put in front without changing the
        // caller's list. An empty stdinPath means /dev/null.
        args.insert(args.begin(), kReplay);
        return RunProcess(args, stdinPath);
    }
    TempDir dir_;
};

// Walks the output of one run in order and checks the rules that tie its lines together: start
// first, end last, frames numbered without gaps, an object announced before a frame lists it, and
// its record fixed from then on.
TEST_F(ToolsEndToEndTest, ReplayWritesWellFormedJsonLines) {
    const ProcessResult r = Replay({"--scene", "rising", "--frames", std::to_string(kSceneFrames), "--fps",
                                    "10", "--start-time", "1000", "--hold", "3", "--zone", "0,0,20,20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar when standard error is not a terminal
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    // The least there can be is the start line, 36 frame lines and the end line, 38 in all; events
    // come on top.
    ASSERT_GE(lines.size(), 2u + kSceneFrames);
    const nlohmann::json& start = lines.front();
    EXPECT_EQ(start["type"], "start");
    EXPECT_EQ(start["tool"], "upflow-replay");
    EXPECT_EQ(start["source"], "scene rising");
    EXPECT_EQ(start["frames"], kSceneFrames);
    EXPECT_EQ(start["hold"], 3);
    EXPECT_EQ(start["sensitivity"], 8);
    EXPECT_EQ(start["zones"], nlohmann::json::parse(R"([{"x1":0,"y1":0,"x2":20,"y2":20}])"));
    EXPECT_EQ(lines.back()["type"], "end");
    EXPECT_EQ(lines.back()["frames"], kSceneFrames);
    EXPECT_EQ(lines.back()["interrupted"], false);

    // The appear line of each object by its id, kept to compare with every later frame that lists
    // the object.
    std::map<int64_t, nlohmann::json> appeared;
    // The number the next frame line must have. Until that line comes, it is also the number an
    // appear event must carry.
    int64_t expectFrame = 0;
    for (const nlohmann::json& line : lines) {
        if (line["type"] == "appear") {
            appeared[line["id"].get<int64_t>()] = line;
            EXPECT_EQ(line["frame"], expectFrame);  // events precede their frame line
        } else if (line["type"] == "frame") {
            const int64_t frame = line["frame"].get<int64_t>();
            // Compares first and then steps on, so a skipped, repeated or reordered frame fails
            // here.
            EXPECT_EQ(frame, expectFrame++);
            EXPECT_DOUBLE_EQ(line["time"].get<double>(), static_cast<double>(frame) / 10.0);
            // Whole seconds by integer division: frames 0 to 9 give 1000, frames 10 to 19 give
            // 1001, and the last, frame 35, gives 1003 while its "time" is 3.5.
            EXPECT_EQ(line["clock"], 1000 + frame / 10);  // the deterministic clock
            EXPECT_EQ(line["count"], line["objects"].size());
            for (const nlohmann::json& o : line["objects"]) {
                // Has to end the test when it fails, because operator[] on the map in the next
                // line would quietly add an empty entry for an unknown id.
                ASSERT_TRUE(appeared.count(o["id"].get<int64_t>())) << "object without an appear event";
                const nlohmann::json& a = appeared[o["id"].get<int64_t>()];
                for (const char* key : {"x", "y", "width", "height", "pixelCount", "fillRatio"}) {
                    EXPECT_EQ(o[key], a[key]) << key;  // the record never changes while tracked
                }
                // The age counts from the appear event: 0 on the frame where the object appears, 1
                // on the next.
                EXPECT_EQ(o["ageFrames"], frame - a["frame"].get<int64_t>());
            }
        }
    }
    EXPECT_EQ(expectFrame, kSceneFrames);
    // The rising object is confirmed; with a hold of 3 s at 10 fps nothing leaves yet.
    EXPECT_GE(appeared.size(), 1u);
    // The end line's object count is the number of different ids announced over the run, not the
    // number still held at the end.
    EXPECT_EQ(lines.back()["objects"], appeared.size());
    // Nothing leaves before the end; at the end every held object leaves for the shutdown.
    EXPECT_EQ(CountType(lines, "leave"), static_cast<int>(LastFrameLine(lines)["objects"].size()));
    for (const nlohmann::json& line : lines) {
        // Reads as an implication: if a line is a leave event, its reason must be the shutdown.
        EXPECT_TRUE(line["type"] != "leave" || line["reason"] == "shutdown") << line.dump();
    }

    const ProcessResult quiet = Replay({"--scene", "rising", "--frames", "20", "--events-only"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(CountType(ParseJsonLines(quiet.out), "frame"), 0);
}

// Packs the same 36 frames in each form the tool reads and expects the same published records
// every time. The built-in scene is the reference, so a difference points at the reader of that
// form. The part that needs ffmpeg comes last, so the plain formats are checked without it.
TEST_F(ToolsEndToEndTest, EverySourceGivesTheSameObjectsAsTheScene) {
    const std::vector<std::string> frames = SceneFrames("rising", kSceneFrames);
    const ProcessResult reference = Replay({"--scene", "rising", "--frames", std::to_string(kSceneFrames)});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<std::string> expected = PublishedPerFrame(ParseJsonLines(reference.out));
    ASSERT_EQ(expected.size(), static_cast<size_t>(kSceneFrames));
    // Without this an empty reference would pass: if no object were ever found, every source would
    // agree on nothing.
    ASSERT_NE(reference.out.find("\"appear\""), std::string::npos);

    WriteFile(dir_.Path("clip.raw"), Join(frames));
    // Each frame needs its own FRAME line in Y4M. The header's F10:1 declares 10 frames a second,
    // which the rate cases below rely on.
    WriteFile(dir_.Path("mono.y4m"), "YUV4MPEG2 W480 H272 F10:1 Ip A1:1 Cmono\n" + Join(frames, "FRAME\n"));
    // In 4:2:0 each frame carries two chroma planes of 240x136 after its 130560 grey bytes, 65280
    // bytes in all, here the neutral value 0x80. A reader that did not step over them would take
    // the next frame from the wrong place.
    WriteFile(dir_.Path("colour.y4m"),
              "YUV4MPEG2 W480 H272 F25:1 C420jpeg\n" + Join(frames, "FRAME\n", std::string(2 * 240 * 136, '\x80')));
    fs::create_directory(dir_.Path("pgm"));
    // Counting from 1000 keeps every name at four digits, so f1009 sorts before f1010; with bare
    // numbers, 10 would sort before 9.
    for (size_t i = 0; i < frames.size(); ++i) {
        // Names sort in frame order; a stray file of another kind is ignored.
        WriteFile(dir_.Path("pgm/f" + std::to_string(1000 + i) + ".pgm"), "P5\n480 272\n255\n" + frames[i]);
    }
    WriteFile(dir_.Path("pgm/notes.txt"), "not a frame");

    // An input of "-" is read from stdinPath. There is no file name to go by then, so where
    // --format is not given either, the tool has to tell raw frames from Y4M by itself.
    struct Case {
        std::vector<std::string> args;
        std::string stdinPath;
    } cases[] = {
        {{dir_.Path("clip.raw")}, ""},
        {{"-"}, dir_.Path("clip.raw")},
        {{"--format", "raw", "-"}, dir_.Path("clip.raw")},
        {{dir_.Path("mono.y4m")}, ""},
        {{dir_.Path("colour.y4m")}, ""},
        {{"-"}, dir_.Path("mono.y4m")},
        {{dir_.Path("pgm")}, ""},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Replay(c.args, c.stdinPath);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        // The sources run at different rates, 10 for mono.y4m and 25 for the raw clip, which does
        // not matter here because the compared text holds no times.
        EXPECT_EQ(PublishedPerFrame(ParseJsonLines(r.out)), expected) << c.args.back();
    }
    // The clock runs at the rate the Y4M header declares, unless --fps says otherwise.
    struct RateCase {
        std::vector<std::string> args;
        double fps;
    } rates[] = {
        {{dir_.Path("mono.y4m")}, 10.0},
        {{"--fps", "30", dir_.Path("mono.y4m")}, 30.0},
        {{dir_.Path("clip.raw")}, 25.0},  // raw frames say nothing: 25
    };
    for (const RateCase& c : rates) {
        const ProcessResult r = Replay(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
        EXPECT_EQ(lines.front()["fps"], c.fps) << c.args.back();
        const nlohmann::json last = LastFrameLine(lines);
        ASSERT_EQ(last["type"], "frame");
        // The first frame is at time 0, so frame 35 is at 35 / fps: 3.5 s at 10, about 1.167 s at
        // 30 and 1.4 s at 25.
        EXPECT_NEAR(last["time"].get<double>(), (kSceneFrames - 1) / c.fps, 1e-6) << c.args.back();
    }

    // Skipping returns from the test at this point, so the checks above have already run and a
    // failure among them still counts.
    if (!HaveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // A clip made by ffmpeg: lossless, so it decodes to the very same frames.
    const ProcessResult made = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo",
                                           "-pix_fmt", "gray", "-video_size", "480x272", "-framerate", "12.5",
                                           "-i", dir_.Path("clip.raw"), "-c:v", "ffv1", dir_.Path("clip.mkv")});
    ASSERT_EQ(made.status, 0) << made.err;
    const ProcessResult video = Replay({dir_.Path("clip.mkv")});
    ASSERT_EQ(video.status, 0) << video.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(video.out);
    EXPECT_EQ(lines.front()["source"], "video " + dir_.Path("clip.mkv"));
    // The video's own rate and, where the container declares it, its length.
    EXPECT_EQ(lines.front()["fps"], 12.5);
    // MPEG-4 is lossy, so the objects found in this copy may differ; what is checked on it is the
    // frame count, in the start line and in the end line.
    const ProcessResult mp4 = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", dir_.Path("clip.mkv"),
                                          "-c:v", "mpeg4", dir_.Path("clip.mp4")});
    ASSERT_EQ(mp4.status, 0) << mp4.err;
    const ProcessResult counted = Replay({"--events-only", dir_.Path("clip.mp4")});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const std::vector<nlohmann::json> countedLines = ParseJsonLines(counted.out);
    EXPECT_EQ(countedLines.front()["frames"], kSceneFrames);
    EXPECT_EQ(countedLines.back()["frames"], kSceneFrames);
    EXPECT_EQ(PublishedPerFrame(lines), expected);
    // Through a FIFO or a pipe the video is read once: its rate comes from
    // the decoder's header, unless --fps wins, and the start line says which.
    // Lossless in a container that streams, and MPEG-TS as cameras send it.
    for (const auto& [file, codec, format] : {std::tuple{"clip.nut", "ffv1", "nut"}, {"clip.ts", "libx264", "mpegts"}}) {
        // Both copies are made from the lossless clip. The NUT one stays lossless and so can be
        // held to the exact records; the other goes through H.264.
        const ProcessResult made = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", dir_.Path("clip.mkv"),
                                               "-c:v", codec, "-f", format, dir_.Path(file)});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // Opening a FIFO blocks until its other end is opened too, so cat must run in the background
    // before the replay program opens it to read. The FIFO is made anew for each case.
    const std::string kFifo = "rm -f \"$1/fifo\" && mkfifo \"$1/fifo\" && (cat \"$1/$3\" >\"$1/fifo\" &) && ";
    // `from` is the value expected in the start line's "fpsFrom": "source" when the rate came with
    // the video, "option" when --fps set it.
    struct PipeCase {
        std::string how;  // a shell command; $1 is the folder, $2 the replay program, $3 the clip
        const char* clip;
        double fps;
        const char* from;
    } pipes[] = {
        {kFifo + "\"$2\" \"$1/fifo\"", "clip.nut", 12.5, "source"},
        {kFifo + "\"$2\" \"$1/fifo\"", "clip.ts", 12.5, "source"},
        {kFifo + "\"$2\" --fps 10 \"$1/fifo\"", "clip.nut", 10.0, "option"},
        {"\"$2\" --format video - <\"$1/$3\"", "clip.nut", 12.5, "source"},
    };
    for (const PipeCase& c : pipes) {
        // The word after the script becomes $0, so the folder is $1, the program $2 and the clip
        // $3.
        const ProcessResult r = RunProcess({"bash", "-c", c.how, "fifo-test", dir_.path(), kReplay, c.clip});
        ASSERT_EQ(r.status, 0) << c.how << " " << c.clip << ": " << r.err;
        const std::vector<nlohmann::json> piped = ParseJsonLines(r.out);
        EXPECT_EQ(piped.front()["fps"], c.fps) << c.how << " " << c.clip;
        EXPECT_EQ(piped.front()["fpsFrom"], c.from) << c.how << " " << c.clip;
        if (std::string(c.clip) == "clip.nut") {  // H.264 here is lossy: its frames differ a little
            EXPECT_EQ(PublishedPerFrame(piped), expected) << c.how;
        } else {
            EXPECT_EQ(CountType(piped, "frame"), kSceneFrames) << c.how << " " << c.clip;
        }
    }
    // --frames stops a source early, whatever kind it is.
    const ProcessResult first = Replay({"--frames", "5", dir_.Path("clip.mkv")});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(CountType(ParseJsonLines(first.out), "frame"), 5);
}

// One table of mistakes, each with a piece of the message it must give and its exit status. In
// these cases status 2 goes with a command line that is refused, and status 1 with an input or
// output path that cannot be used.
TEST_F(ToolsEndToEndTest, BadInputGetsAMessageAndAFailureStatus) {
    WriteFile(dir_.Path("short.raw"), std::string(1000, 'x'));
    WriteFile(dir_.Path("empty.raw"), "");
    WriteFile(dir_.Path("big.y4m"), "YUV4MPEG2 W640 H480 Cmono\nFRAME\n");
    WriteFile(dir_.Path("yuv444.y4m"), "YUV4MPEG2 W480 H272 C444\n");
    // Three bytes where the header promises 130560, so the very first frame is cut short.
    WriteFile(dir_.Path("cut.y4m"), "YUV4MPEG2 W480 H272 Cmono\nFRAME\nabc");
    WriteFile(dir_.Path("junk.mp4"), std::string(5000, 'j'));
    fs::create_directory(dir_.Path("empty"));
    fs::create_directory(dir_.Path("badpgm"));
    WriteFile(dir_.Path("badpgm/a.pgm"), "P5\n320 240\n255\n" + std::string(320 * 240, 'x'));
    // An empty folder that serves as the whole PATH of one case, so that ffmpeg is not found there
    // even on a machine that has it.
    fs::create_directory(dir_.Path("nopath"));
    WriteFile(dir_.Path("unreadable.raw"), std::string(kFrameBytes, 'x'));
    fs::permissions(dir_.Path("unreadable.raw"), fs::perms::none);
    std::vector<std::string> nineZones;
    for (int i = 0; i < 9; ++i) {
        nineZones.insert(nineZones.end(), {"--zone", "0,0,10,10"});
    }
    // The scene gives the run a valid input, which leaves the ninth zone as the mistake to report.
    nineZones.insert(nineZones.end(), {"--scene", "noise"});

    // The fields are the arguments, the expected piece of standard error, the exit status, and
    // environment entries that replace those of the same name for this one run.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int status;
        std::vector<std::string> environment;
    } cases[] = {
        {{dir_.Path("missing.raw")}, "cannot open '" + dir_.Path("missing.raw") + "': No such file", 1, {}},
        {{dir_.Path("short.raw")}, "size 1000 bytes is not a multiple of the frame size 130560", 1, {}},
        {{dir_.Path("empty.raw")}, "size 0 bytes is not a multiple", 1, {}},
        {{"-"}, "no frames in raw standard input", 1, {}},
        {{dir_.Path("big.y4m")}, "frame size 640x480, expected 480x272", 1, {}},
        {{dir_.Path("yuv444.y4m")}, "pixel format C444 is not supported", 1, {}},
        {{dir_.Path("cut.y4m")}, "frame 0: truncated", 1, {}},
        {{"--format", "y4m", dir_.Path("short.raw")}, "not a Y4M stream", 1, {}},
        {{dir_.Path("empty")}, "holds no .pgm files", 1, {}},
        {{dir_.Path("badpgm")}, "a.pgm': image size 320x240, expected 480x272", 1, {}},
        {{"--format", "raw", dir_.Path("empty")}, "is a folder", 1, {}},
        {{dir_.Path("junk.mp4")}, "ffmpeg could not decode '" + dir_.Path("junk.mp4") + "'", 1, {}},
        {{dir_.Path("junk.mp4")}, "ffmpeg was not found on PATH", 1, {"PATH=" + dir_.Path("nopath")}},
        {{"--scene", "noise", "--zone", "1,2,3"}, "--zone '1,2,3': expected four numbers x1,y1,x2,y2, got 3", 2, {}},
        {{"--scene", "noise", "--zone", "1,2,70000,4"}, "70000 is outside 0..65535", 2, {}},
        {{"--scene", "noise", "--zone", "a,b,c,d"}, "'a' is not a whole number", 2, {}},
        {nineZones, "at most 8 zones, got 9", 2, {}},
        {{"--scene", "noise", "--hold", "300"}, "--hold: 300 is outside 0..255", 2, {}},
        {{"--scene", "noise", "--sensitivity", "x"}, "--sensitivity: 'x' is not a number", 2, {}},
        {{"--scene", "nope"}, "unknown scene 'nope' (known: demo,", 2, {}},
        {{"--scene", "noise", dir_.Path("short.raw")}, "either an input or --scene", 2, {}},
        {{}, "no input", 2, {}},
        {{"--format", "avi", "x"}, "--format: 'avi' is not one of", 2, {}},
        {{"--scene", "noise", "--bogus"}, "--bogus", 2, {}},
        {{"--scene", "noise", "--fps", "-3"}, "--fps", 2, {}},
        {{"--scene", "noise", "--annotate", dir_.Path("no/such/dir/out.gif")}, "does not exist", 1, {}},
        {{"--scene", "noise", "--annotate", dir_.Path("out")}, "has no extension", 1, {}},
        {{"--scene", "noise", "--dump-flow", "boxes"}, "--dump-flow: only chooses what --dump DIR writes", 2, {}},
        {{"--scene", "noise", "--annotate", dir_.Path("short.raw/x.mp4")},
         "--annotate: '" + dir_.Path("short.raw") + "' is not a folder", 1, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), kReplay);
        const ProcessResult r = RunProcess(argv, "", c.environment);
        // One case has no arguments at all, and back() on an empty vector is undefined.
        const std::string label = c.args.empty() ? "(no arguments)" : c.args.back();
        EXPECT_EQ(r.status, c.status) << label << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << label << " said: " << r.err;
        // The C++ runtime prints these words when an exception is not caught, so this checks that
        // the failure was a reported error and not a crash.
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    }
    if (geteuid() != 0) {  // root reads anything
        // This check stands apart from the table because it depends on the user: file permissions
        // do not stop root, so for root the file with no permissions would open.
        const ProcessResult r = Replay({dir_.Path("unreadable.raw")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
    // The same input errors from upflow-feed, before it looks for a segment.
    const ProcessResult feed = RunProcess({kFeed, dir_.Path("short.raw")});
    EXPECT_EQ(feed.status, 1);
    EXPECT_NE(feed.err.find("upflow-feed: error: '" + dir_.Path("short.raw") + "': size 1000 bytes"),
              std::string::npos)
        << feed.err;
    const ProcessResult help = RunProcess({kFeed, "--help"});
    EXPECT_EQ(help.status, 0);
    // The help must name the options and also the input formats, and show a sample of the output
    // lines.
    for (const char* word : {"--zone", "--hold", "--sensitivity", "--clear-mask", "--timeout", "--key",
                             "--annotate", "\"type\":\"appear\"", "Y4M", "PGM", "ffmpeg"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

// --version answers like any program's, and whatever the command-line parser
// rejects is reported under the tool's name, as the tool's own errors are.
TEST(ToolCommandLineTest, VersionAndRejectedCommandLinesNameTheTool) {
    const std::string watch = UPFLOW_WATCH_BIN;
    for (const auto& [program, name] : std::vector<std::pair<std::string, std::string>>{
             {kReplay, "upflow-replay"}, {kFeed, "upflow-feed"}, {watch, "upflow-watch"}}) {
        const ProcessResult version = RunProcess({program, "--version"});
        EXPECT_EQ(version.status, 0) << name << ": " << version.err;
        // The version macro must be a string literal, as it is joined to its neighbours by the
        // compiler. The whole output is compared, so one extra line would fail.
        EXPECT_EQ(version.out, name + " " UPFLOW_TEST_VERSION "\n");
        EXPECT_EQ(version.err, "");
        // Three ways to be refused: an unknown option, a value that is not a number, and an option
        // with its value missing.
        struct Case {
            std::vector<std::string> args;
            std::string message;
        } cases[] = {
            {{"--bogus"}, "The following argument was not expected: --bogus"},
            {{"--frames", "many"}, "--frames"},
            {{"--frames"}, "--frames"},
        };
        for (const Case& c : cases) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const ProcessResult r = RunProcess(argv);
            EXPECT_EQ(r.status, 2) << name << " " << c.args[0];
            // Standard output must stay empty, so that a program reading it does not meet an error
            // text among the results.
            EXPECT_EQ(r.out, "") << name << " " << c.args[0];
            // rfind with position 0 tests whether the text starts with the prefix, so nothing may
            // be printed before the tool's name.
            EXPECT_EQ(r.err.rfind(name + ": error: ", 0), 0u) << name << " said: " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << name << " said: " << r.err;
            EXPECT_NE(r.err.find("Run with --help for more information.\n"), std::string::npos) << r.err;
        }
    }
}

// Dumps the same eight frames twice, once with the whole flow field and once with the boxes' part
// alone. The first dump is checked against its own detections; the second is then checked byte for
// byte against the first.
TEST_F(ToolsEndToEndTest, ReplayDumpsMaskFlowAndDetections) {
    const ProcessResult r = Replay({"--scene", "rising", "--frames", "8", "--dump", dir_.Path("dump")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<nlohmann::json> index = ParseJsonLines(ReadFile(dir_.Path("dump/index.jsonl")));
    ASSERT_EQ(index.size(), 8u);
    int framesWithBoxes = 0;
    for (const nlohmann::json& entry : index) {
        const std::string mask = ReadFile(dir_.Path("dump/" + entry["mask"].get<std::string>()));
        const std::string flowBytes = ReadFile(dir_.Path("dump/" + entry["flow"].get<std::string>()));
        const std::string header = "P5\n480 272\n255\n";
        // The header takes 15 bytes, so a mask file is 130575 bytes long.
        ASSERT_EQ(mask.size(), header.size() + kFrameBytes);
        ASSERT_EQ(mask.substr(0, header.size()), header);
        // Each pixel has two floats, so a row of 480 pixels holds 960 of them, and a frame takes
        // 272 * 960 * 4 = 1044480 bytes.
        ASSERT_EQ(flowBytes.size(), 272u * 960u * 4u);
        std::vector<float> flow(272 * 960);
        // The bytes are copied into real floats because a string's buffer may not be read as
        // floats directly. They are taken in this machine's byte order.
        std::memcpy(flow.data(), flowBytes.data(), flowBytes.size());
        // Flow is computed inside the detection boxes only; the rest stays zero.
        std::vector<bool> inside(kFrameBytes, false);
        for (const nlohmann::json& box : entry["detections"]) {
            for (int y = box["y"]; y < box["y"].get<int>() + box["height"].get<int>(); ++y) {
                for (int x = box["x"]; x < box["x"].get<int>() + box["width"].get<int>(); ++x) {
                    // Marks pixels row by row, 480 to a row. Boxes that overlap just mark a pixel
                    // twice; a box reaching past the picture would index outside the vector.
                    inside[static_cast<size_t>(y) * 480 + static_cast<size_t>(x)] = true;
                }
            }
        }
        float insideMagnitude = 0.0f;
        size_t maskInside = 0, maskTotal = 0;
        for (size_t p = 0; p < kFrameBytes; ++p) {
            // Pixel p owns the floats 2p and 2p + 1. Adding their absolute values gives zero only
            // when both are zero, so movement in opposite directions cannot cancel out.
            const float m = std::abs(flow[2 * p]) + std::abs(flow[2 * p + 1]);
            if (inside[p]) {
                insideMagnitude += m;
            } else {
                ASSERT_EQ(m, 0.0f) << "flow outside every box at pixel " << p;
            }
            const bool set = mask[header.size() + p] != 0;
            maskTotal += set;
            maskInside += set && inside[p];
        }
        if (!entry["detections"].empty()) {
            ++framesWithBoxes;
            EXPECT_GT(insideMagnitude, 0.0f);
            EXPECT_GT(maskInside, 500u);  // the moving object is in the mask, under its box
        }
        if (entry["frame"] == 0) {
            EXPECT_EQ(maskTotal, 0u);  // no previous frame: no motion
            EXPECT_TRUE(entry["detections"].empty());
        }
    }
    // The checks on boxes are skipped for a frame without detections, so this makes sure that they
    // ran for at least six of the eight.
    EXPECT_GE(framesWithBoxes, 6);

    // Only the boxes' flow: the same floats, box after box, at the offsets the index gives.
    const ProcessResult boxes = Replay({"--scene", "rising", "--frames", "8", "--dump", dir_.Path("boxes"),
                                        "--dump-flow", "boxes"});
    ASSERT_EQ(boxes.status, 0) << boxes.err;
    const std::vector<nlohmann::json> boxIndex = ParseJsonLines(ReadFile(dir_.Path("boxes/index.jsonl")));
    ASSERT_EQ(boxIndex.size(), index.size());
    for (size_t f = 0; f < index.size(); ++f) {
        const std::string whole = ReadFile(dir_.Path("dump/" + index[f]["flow"].get<std::string>()));
        const std::string part = ReadFile(dir_.Path("boxes/" + boxIndex[f]["flow"].get<std::string>()));
        // Grows by the size of each box, so it is both the offset expected for the next box and,
        // at the end, the size of the whole file.
        size_t expectedSize = 0;
        for (const nlohmann::json& box : boxIndex[f]["detections"]) {
            const int x = box["x"], y = box["y"], w = box["width"], h = box["height"];
            const size_t offset = box["flowOffset"];
            EXPECT_EQ(offset, expectedSize);
            for (int row = 0; row < h; ++row) {
                // Must end the test on failure: substr throws when its start lies past the end of
                // the string.
                ASSERT_LE(offset + (static_cast<size_t>(row) + 1) * w * 8, part.size());
                // A box's rows are packed without gaps, at 8 bytes a pixel, while the full field
                // has 960 floats to a row. For a box 20 wide at x 100, y 50, row 0 is the 160
                // bytes at its flowOffset, and in the full file those at (50 * 960 + 200) * 4 =
                // 192800.
                EXPECT_EQ(part.substr(offset + static_cast<size_t>(row) * w * 8, static_cast<size_t>(w) * 8),
                          whole.substr((static_cast<size_t>(y + row) * 960 + static_cast<size_t>(x) * 2) * 4,
                                       static_cast<size_t>(w) * 8))
                    << "frame " << f << " row " << row;
            }
            expectedSize += static_cast<size_t>(w) * h * 8;
        }
        // Nothing may follow the last box, and a frame without boxes has an empty flow file.
        EXPECT_EQ(part.size(), expectedSize);
    }
    // A word that --dump-flow does not know is a command-line error, hence status 2.
    EXPECT_EQ(Replay({"--scene", "rising", "--dump", dir_.Path("x"), "--dump-flow", "some"}).status, 2);
}

// Decodes the pictures the tool drew and looks at single pixels, placing them by the box that the
// JSON output gives for the same frame. Output and picture are thereby checked against each other.
TEST_F(ToolsEndToEndTest, AnnotatedOutputShowsTheBoxes) {
    if (!HaveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // The slash at the end of the path asks for a folder with one PNG for each frame. The hold of
    // 255 keeps an object listed, so the last frame still has a box to look for.
    const ProcessResult r = Replay({"--scene", "rising", "--frames", "20", "--hold", "255", "--zone",
                                    "300,0,479,100", "--annotate", dir_.Path("png/")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    const nlohmann::json last = LastFrameLine(lines);
    ASSERT_EQ(last["frame"], 19);
    ASSERT_GE(last["objects"].size(), 1u);
    size_t pngs = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path() + "/png")) {
        pngs += entry.path().extension() == ".png";
    }
    EXPECT_EQ(pngs, 20u);
    // Named after the frame they show, from frame_00000.png to frame_00019.png.
    EXPECT_TRUE(fs::exists(dir_.Path("png/frame_00000.png")));
    const ProcessResult decoded =
        RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", dir_.Path("png/frame_00019.png"), "-f",
                    "rawvideo", "-pix_fmt", "rgb24", dir_.Path("last.rgb")});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const std::string rgb = ReadFile(dir_.Path("last.rgb"));
    ASSERT_EQ(rgb.size(), 3 * kFrameBytes);
    // Three bytes a pixel, 480 pixels a row. The cast to uint8_t is needed because char may be
    // signed, and a green of 200 would then read as -56.
    auto pixel = [&](int x, int y) {
        const size_t i = 3 * (static_cast<size_t>(y) * 480 + static_cast<size_t>(x));
        return std::tuple<int, int, int>(static_cast<uint8_t>(rgb[i]), static_cast<uint8_t>(rgb[i + 1]),
                                         static_cast<uint8_t>(rgb[i + 2]));
    };
    // The box's left edge is green from top to bottom; the zone's edge is red.
    const nlohmann::json& box = last["objects"][0];
    const int x = box["x"], y = box["y"], h = box["height"];
    // Samples every fifth row of the box's left column, starting 12 rows below its top: for y 100
    // and h 40 these are rows 112, 117 and so on up to 137.
    for (int row = y + 12; row < y + h; row += 5) {
        const auto [red, green, blue] = pixel(x, row);
        EXPECT_GT(green, 200) << "row " << row;
        EXPECT_LT(red, 100);
        EXPECT_LT(blue, 100);
    }
    // The zone runs from x 300 to 479 and y 0 to 100, so this point lies halfway down its left
    // edge.
    const auto [red, green, blue] = pixel(300, 50);
    EXPECT_GT(red, 200);
    EXPECT_LT(green, 100);

    const ProcessResult gif = Replay({"--scene", "rising", "--frames", "12", "--annotate", dir_.Path("a.gif")});
    ASSERT_EQ(gif.status, 0) << gif.err;
    const ProcessResult frames = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", dir_.Path("a.gif"),
                                             "-f", "rawvideo", "-pix_fmt", "gray", dir_.Path("gif.raw")});
    ASSERT_EQ(frames.status, 0) << frames.err;
    // The size settles two things at once: all 12 frames are in the GIF, and they kept the size of
    // 480x272, for 1566720 bytes.
    EXPECT_EQ(ReadFile(dir_.Path("gif.raw")).size(), 12 * kFrameBytes);
}

// Shell lines that start upflowd ($1) in the background as $daemon and wait
// (at most 10 s) until its segment exists.
// Waits for upflowd's segment, up to a minute: generous for a busy machine
// and for emulation (the armhf programs under qemu-arm).
const std::string kStartUpflowd =
    "\"$1\" >/dev/null & daemon=$!; "
    "tries=0; while [ $tries -lt 1200 ] && ! ipcs -m | grep -qi 3ade68b1; do "
    "sleep 0.05; tries=$((tries+1)); done; ";

// Runs upflowd and upflow-feed together in a private IPC namespace, so the
// machine's own segment under the production key is never touched.
ProcessResult FeedWithUpflowd(const std::vector<std::string>& feedArgs, const std::string& stdinPath = "") {
    // The daemon's path is $1 while it is started; shift then drops it, so "$@" is the feed with
    // its arguments. The feed's status is saved before kill and wait overwrite $?, and becomes the
    // result of the whole command. A shell gives a background command /dev/null as its input, so
    // the daemon does not consume the clip meant for the feed.
    std::string command = kStartUpflowd + "shift; "
                          "\"$@\"; status=$?; kill $daemon; wait $daemon 2>/dev/null; exit $status";
    std::vector<std::string> argv = {"unshare", "--ipc", "sh", "-c", command, "sh", kUpflowd, kFeed};
    argv.insert(argv.end(), feedArgs.begin(), feedArgs.end());
    return RunProcess(argv, stdinPath);
}

// Gives the same arguments to both tools and expects the same records: upflow-replay by itself,
// and upflow-feed with a running upflowd. The cases add a zone, a sensitivity and a clear mask, so
// the options must have the same effect on both ways.
TEST_F(ToolsEndToEndTest, FeedThroughUpflowdPublishesWhatReplayPublishes) {
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    const std::vector<std::string> frames = SceneFrames("rising", kSceneFrames);
    WriteFile(dir_.Path("clip.raw"), Join(frames));
    struct Case {
        std::vector<std::string> args;
        std::string stdinPath;
    } cases[] = {
        // A long hold, so the wall clock of upflowd cannot make a difference.
        {{"--hold", "255", "--scene", "rising", "--frames", std::to_string(kSceneFrames)}, ""},
        {{"--hold", "255", "--sensitivity", "13", "--zone", "400,0,479,271", "-"}, dir_.Path("clip.raw")},
        // A zone around the whole path of the object: nothing is published.
        {{"--hold", "255", "--zone", "150,0,300,271", "-"}, dir_.Path("clip.raw")},
        // clearMask bit 0 drops object 0 on every frame.
        {{"--hold", "255", "--clear-mask", "0x01", "-"}, dir_.Path("clip.raw")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> replayArgs = c.args;
        replayArgs.insert(replayArgs.begin(), kReplay);
        const ProcessResult replay = RunProcess(replayArgs, c.stdinPath);
        ASSERT_EQ(replay.status, 0) << replay.err;
        const ProcessResult feed = FeedWithUpflowd(c.args, c.stdinPath);
        ASSERT_EQ(feed.status, 0) << feed.err;
        const std::vector<nlohmann::json> lines = ParseJsonLines(feed.out);
        EXPECT_EQ(lines.front()["tool"], "upflow-feed");
        EXPECT_EQ(PublishedPerFrame(lines), PublishedPerFrame(ParseJsonLines(replay.out))) << c.args.back();
        // The records alone would not show an object that left and was announced again with the
        // same values, so the appear events are counted as well.
        EXPECT_EQ(CountType(lines, "appear"), CountType(ParseJsonLines(replay.out), "appear"));
    }
}

TEST_F(ToolsEndToEndTest, FeedSaysWhenNoConsumerIsThere) {
    if (!CanUnshareIpc()) {
        GTEST_SKIP() << "cannot make a private IPC namespace here";
    }
    // No segment at all in a fresh namespace.
    const ProcessResult none = RunProcess({"unshare", "--ipc", kFeed, "--scene", "noise"});
    // Status 1 here means that there is no segment to attach to; the second half expects 3, for a
    // segment that exists while nobody takes the frames.
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("cannot attach the frame-exchange segment under key 987654321 (0x3ADE68B1)"),
              std::string::npos)
        << none.err;
    // A segment whose consumer has stopped: the frame is never taken.
    const std::string command =
        kStartUpflowd + "kill -STOP $daemon; "
        "\"$2\" --scene noise --timeout 0.5; status=$?; kill -KILL $daemon; exit $status";
    // The stopped daemon keeps its segment, so the feed attaches and then waits in vain until the
    // half second of --timeout is over. The daemon is ended with KILL because a stopped process
    // would not act on TERM until it was continued.
    const ProcessResult stuck = RunProcess({"unshare", "--ipc", "sh", "-c", command, "sh", kUpflowd, kFeed});
    EXPECT_EQ(stuck.status, 3) << stuck.err;
    EXPECT_NE(stuck.err.find("no consumer took frame 0 within 500 ms"), std::string::npos) << stuck.err;
}

// Stops the feed in the middle of a run and checks that JSON output and video are both complete
// and agree on the number of frames.
TEST_F(ToolsEndToEndTest, FeedEndsWithCompleteOutputsWhenStopped) {
    if (!CanUnshareIpc() || !HaveProgram("ffmpeg")) {
        GTEST_SKIP() << "needs unshare --ipc and ffmpeg";
    }
    // The signal comes once five frames are out (up to a minute on a busy
    // machine or under emulation), not after a fixed time.
    const std::string command =
        kStartUpflowd + ": >\"$4\"; \"$2\" --scene demo --fps 10 --annotate \"$3\" >\"$4\" & feed=$!; "
        "tries=0; while [ $tries -lt 1200 ] && kill -0 $feed 2>/dev/null && "
        "[ \"$(grep -c '\"type\":\"frame\"' \"$4\")\" -lt 5 ]; do sleep 0.05; tries=$((tries+1)); done; "
        "kill -TERM $feed; wait $feed; status=$?; kill $daemon; cat \"$4\"; exit $status";
    // $3 is the video and $4 the JSON file. The feed writes to a file so that the script can count
    // frame lines while it runs; the file is created first because grep reads it at once. The loop
    // also ends if the feed dies early, and the final cat brings the lines into r.out.
    const ProcessResult r = RunProcess({"unshare", "--ipc", "sh", "-c", command, "sh", kUpflowd, kFeed,
                                        dir_.Path("cut.mp4"), dir_.Path("cut.jsonl")});
    // The script sends TERM, which would show as 128 + 15 = 143 if it had killed the process. A
    // status of 130 means that the feed handled the signal and chose its own exit.
    EXPECT_EQ(r.status, 130) << r.err;
    const std::vector<nlohmann::json> lines = ParseJsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json& end = lines.back();
    EXPECT_EQ(end["type"], "end");
    EXPECT_EQ(end["interrupted"], true);
    const int64_t frames = end["frames"].get<int64_t>();
    // At least the five frames the script waited for, and few enough to show that the signal cut
    // the run short.
    EXPECT_GE(frames, 5);
    EXPECT_LT(frames, 100);
    EXPECT_EQ(CountType(lines, "frame"), frames);
    // The video was finished properly and holds every frame reported.
    const ProcessResult decoded = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                                              dir_.Path("cut.mp4"), "-f", "rawvideo", "-pix_fmt", "gray",
                                              dir_.Path("cut.raw")});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    // The video must hold as many frames as the end line reports: 7 frames would decode to 7 *
    // 130560 = 913920 bytes. A frame lost while closing the file would make it shorter.
    EXPECT_EQ(ReadFile(dir_.Path("cut.raw")).size(), static_cast<size_t>(frames) * kFrameBytes);
}

}  // namespace
}  // namespace upflow::tools::testing
