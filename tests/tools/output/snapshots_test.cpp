// --snapshots: a picture per appearing object (JPEG, or PNG on request), its
// path in the appear event.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output/snapshots.h"
#include "scene/scene_generator.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

// Each format runs the replay tool into a folder of its own. The frame number in an appear event
// is then drawn again with RenderFrame and held against the decoded picture, which ties the
// picture to that frame.
TEST(SnapshotsTest, EveryAppearanceGetsAPictureOfItsFrameWithTheNewBox) {
    if (!HaveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg decodes the pictures for the check";
    }
    scene::SceneSpec plan;
    scene::BuiltinScene("rising", plan);
    // PNG keeps every pixel; JPEG keeps the grey within its loss, and the box
    // is checked in PNG alone (4:2:0 chroma blurs a one-pixel green edge).
    const struct {
        const char* format;
        const char* extension;
        int greyTolerance;
    } formats[] = {{"jpeg", ".jpg", 10}, {"png", ".png", 0}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        if (!SnapshotsBuiltIn(ParseSnapshotFormat(f.format))) {
            continue;
        }
        TempDir dir;
        const ProcessResult r =
            RunProcess({UPFLOW_REPLAY_BIN, "--scene", "rising", "--frames", "40", "--hold", "255", "--clear-mask", "1",
                        "--events-only", "--snapshots", dir.Path("snaps"), "--snapshot-format", f.format});
        ASSERT_EQ(r.status, 0) << r.err;
        int appearances = 0;
        for (const nlohmann::json& line : ParseJsonLines(r.out)) {
            if (line["type"] != "appear") {
                EXPECT_FALSE(line.contains("snapshot")) << line.dump();
                continue;
            }
            ++appearances;
            const std::string path = line["snapshot"];
            const int frame = line["frame"];
            // The event id is the whole base name, so an id of c-1 gives c-1.jpg. Two events with
            // one id would share a file and bring the count at the end below the number of
            // appearances.
            EXPECT_EQ(std::filesystem::path(path).filename().string(),
                      line["eventId"].get<std::string>() + f.extension);
            if (appearances > 3) {
                continue;  // the pixels of a few are enough
            }
            // The raw pixels go beside the snaps folder, not into it, or the file count below
            // would be off. With -y each picture replaces the one before it.
            const ProcessResult decoded = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f",
                                                      "rawvideo", "-pix_fmt", "rgb24", dir.Path("snap.rgb"), "-y"});
            ASSERT_EQ(decoded.status, 0) << decoded.err;
            const std::string rgb = ReadFile(dir.Path("snap.rgb"));
            // Has to stop the test on a mismatch, as pixel() indexes the string without a bounds
            // check.
            ASSERT_EQ(rgb.size(), 3 * kFrameBytes);  // 480 x 272
            std::vector<uint8_t> grey(kFrameBytes);
            scene::RenderFrame(plan, frame, grey.data());
            auto pixel = [&](int x, int y) {
                // Three bytes a pixel, row by row: (400, 200) starts at 3 * (200 * 480 + 400) =
                // 289200. The casts below matter where char is signed: a green of 200 would
                // otherwise read as -56.
                const size_t p = 3 * (static_cast<size_t>(y) * 480 + static_cast<size_t>(x));
                return std::vector<int>{static_cast<uint8_t>(rgb[p]), static_cast<uint8_t>(rgb[p + 1]),
                                        static_cast<uint8_t>(rgb[p + 2])};
            };
            const int x = line["x"], y = line["y"], h = line["height"];
            if (f.greyTolerance == 0) {
                // With y = 50 and h = 30 this samples rows 62, 69 and 76; a box of 12 rows or
                // fewer gets no edge check.
                for (int row = y + 12; row < y + h; row += 7) {
                    const std::vector<int> edge = pixel(x, row);
                    EXPECT_GT(edge[1], 200) << path << " row " << row;  // the box, in green
                    EXPECT_LT(edge[0], 100);
                }
            }
            // Away from the box and the labels: the frame itself, in grey.
            for (const auto& [px, py] : {std::pair{400, 200}, std::pair{20, 250}, std::pair{x + 60, y + h / 2}}) {
                // The third point is 60 pixels right of the box's left edge, so it needs boxes
                // narrower than that and x + 60 below 480.
                const int g = grey[static_cast<size_t>(py) * 480 + static_cast<size_t>(px)];
                for (int channel : pixel(px, py)) {
                    EXPECT_LE(std::abs(channel - g), f.greyTolerance) << path << " at " << px << "," << py;
                }
            }
        }
        // Without a floor, a run with no appear events would pass having compared nothing.
        EXPECT_GT(appearances, 5);
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path("snaps"))) {
            EXPECT_EQ(entry.path().extension(), f.extension) << entry.path();  // nothing half-written left
            ++files;
        }
        EXPECT_EQ(files, static_cast<size_t>(appearances));
    }

    TempDir dir;
    // A regular file in the middle of a path keeps the folder from being created whatever rights
    // the test runs with.
    WriteFile(dir.Path("file"), "x");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } errors[] = {
        {{"--snapshots", dir.Path("file/sub")}, 1, "--snapshots: cannot create folder"},
        {{"--snapshots", dir.Path("snaps"), "--snapshot-format", "gif"}, 2, "--snapshot-format: 'gif' is not jpeg or png"},
    };
    for (const auto& e : errors) {
        std::vector<std::string> argv = {UPFLOW_REPLAY_BIN, "--scene", "rising"};
        argv.insert(argv.end(), e.args.begin(), e.args.end());
        const ProcessResult bad = RunProcess(argv);
        EXPECT_EQ(bad.status, e.status) << bad.err;
        EXPECT_NE(bad.err.find(e.message), std::string::npos) << bad.err;
        EXPECT_EQ(bad.out, "");
    }
}

TEST(SnapshotsTest, AJpegCommentGoesRightAfterTheStartMarker) {
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xD9};
    // The two length bytes count themselves but not the marker: 2 + 3 characters give 00 05.
    const std::vector<uint8_t> expected = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x05, 'c', '-', '1',
                                           0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xD9};
    EXPECT_EQ(WithJpegComment(jpeg, "c-1"), expected);
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
    EXPECT_THROW(WithJpegComment(png, "c-1"), std::exception);
    // That 16-bit length leaves room for at most 65533 bytes of text, so 65536 cannot be stored.
    EXPECT_THROW(WithJpegComment(jpeg, std::string(0x10000, 'x')), std::exception);
}

}  // namespace
}  // namespace upflow::tools::testing
