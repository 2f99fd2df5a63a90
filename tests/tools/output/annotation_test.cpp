// The annotated output in a folder that any user may write, without the
// sticky bit: there another user can move ffmpeg's private folder away and
// put a link under its name while the clip is encoded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output/annotation.h"
#include "base/tool_error.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

namespace fs = std::filesystem;

// The hidden private folder the annotator made in `holder`.
std::string PrivateFolderIn(const fs::path& holder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(holder)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.' && name.find(".partial-") != std::string::npos) {
            return entry.path().string();
        }
    }
    return "";
}

TEST(AnnotationTest, AFolderSwappedForALinkWhileFfmpegWritesHarmsNoOtherFile) {
    if (!HaveProgram("ffmpeg")) {
        GTEST_SKIP() << "needs ffmpeg";
    }
    struct Case {
        const char* output;   // under the open folder
        const char* written;  // what ffmpeg writes: the victim's file of that name
    } const kCases[] = {
        {"clip.mp4", "clip.mp4"},
        {"clip.gif", "clip.gif"},
        {"frames/", "frame_00000.png"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        const fs::path open = dir.Path("open"), victim = dir.Path("victim");
        fs::create_directory(open);
        ASSERT_EQ(::chmod(open.c_str(), 0777), 0);  // no sticky bit
        fs::create_directory(victim);
        WriteFile((victim / c.written).string(), "precious");
        const std::string output = (open / c.output).string();
        const bool folder = output.back() == '/';
        const std::vector<uint8_t> grey(kFrameBytes, 90);
        try {
            Annotator annotator(output, 25.0);
            const std::string made = PrivateFolderIn(folder ? fs::path(output) : open);
            ASSERT_FALSE(made.empty());
            // The other user's move: the private folder away, a link to a
            // folder of theirs choosing under its name.
            fs::rename(made, open / "moved-away");
            fs::create_directory_symlink(victim, made);
            for (int64_t frame = 0; frame < 5; ++frame) {
                annotator.AddFrame(grey.data(), frame, {}, {});
            }
            annotator.Finish();
            ADD_FAILURE() << "the output was put in place from a swapped folder";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find("was replaced"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFile((victim / c.written).string()), "precious");
        std::vector<std::string> victims;
        for (const fs::directory_entry& entry : fs::directory_iterator(victim)) {
            victims.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(victims, std::vector<std::string>{c.written}) << "ffmpeg wrote into the linked folder";
        EXPECT_FALSE(fs::exists(folder ? fs::path(output) / c.written : fs::path(output)));
    }
}

}  // namespace
}  // namespace upflow::tools::testing
