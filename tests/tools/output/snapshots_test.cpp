// --snapshots: a PNG per appearing object, its path in the appear event.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output/snapshots.h"
#include "scene/scene_generator.h"
#include "tool_process.h"

namespace upflow::tools::testing {
namespace {

TEST(SnapshotsTest, EveryAppearanceGetsAPictureOfItsFrameWithTheNewBox) {
    if (!SnapshotsBuiltIn()) {
        GTEST_SKIP() << "built without stb_image_write.h";
    }
    if (!HaveProgram("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg decodes the pictures for the check";
    }
    TempDir dir;
    const ProcessResult r = RunProcess({UPFLOW_REPLAY_BIN, "--scene", "rising", "--frames", "40", "--hold", "255",
                                        "--clear-mask", "1", "--events-only", "--snapshots", dir.Path("snaps")});
    ASSERT_EQ(r.status, 0) << r.err;
    scene::SceneSpec plan;
    scene::BuiltinScene("rising", plan);
    int appearances = 0;
    for (const nlohmann::json& line : ParseJsonLines(r.out)) {
        if (line["type"] != "appear") {
            EXPECT_FALSE(line.contains("snapshot")) << line.dump();
            continue;
        }
        ++appearances;
        const std::string path = line["snapshot"];
        const int frame = line["frame"];
        EXPECT_EQ(std::filesystem::path(path).filename().string(), line["eventId"].get<std::string>() + ".png");
        if (appearances > 3) {
            continue;  // the pixels of a few are enough
        }
        const ProcessResult decoded = RunProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f",
                                                  "rawvideo", "-pix_fmt", "rgb24", dir.Path("snap.rgb"), "-y"});
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        const std::string rgb = ReadFile(dir.Path("snap.rgb"));
        ASSERT_EQ(rgb.size(), 3 * kFrameBytes);
        std::vector<uint8_t> grey(kFrameBytes);
        scene::RenderFrame(plan, frame, grey.data());
        auto pixel = [&](int x, int y) {
            const size_t p = 3 * (static_cast<size_t>(y) * 480 + static_cast<size_t>(x));
            return std::vector<int>{static_cast<uint8_t>(rgb[p]), static_cast<uint8_t>(rgb[p + 1]),
                                    static_cast<uint8_t>(rgb[p + 2])};
        };
        const int x = line["x"], y = line["y"], h = line["height"];
        for (int row = y + 12; row < y + h; row += 7) {
            const std::vector<int> edge = pixel(x, row);
            EXPECT_GT(edge[1], 200) << path << " row " << row;  // the box, in green
            EXPECT_LT(edge[0], 100);
        }
        // Away from the box and the labels: the frame itself, in grey.
        for (const auto& [px, py] : {std::pair{400, 200}, std::pair{20, 250}, std::pair{x + 60, y + h / 2}}) {
            const uint8_t g = grey[static_cast<size_t>(py) * 480 + static_cast<size_t>(px)];
            EXPECT_EQ(pixel(px, py), (std::vector<int>{g, g, g})) << path << " at " << px << "," << py;
        }
    }
    EXPECT_GT(appearances, 5);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path("snaps"))) {
        EXPECT_EQ(entry.path().extension(), ".png") << entry.path();  // nothing half-written left
        ++files;
    }
    EXPECT_EQ(files, static_cast<size_t>(appearances));

    const ProcessResult bad = RunProcess({UPFLOW_REPLAY_BIN, "--scene", "rising", "--snapshots",
                                          dir.Path("snaps/" + std::filesystem::directory_iterator(dir.Path("snaps"))->path().filename().string() + "/sub")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("--snapshots: cannot create folder"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace upflow::tools::testing
