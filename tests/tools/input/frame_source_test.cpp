#include "input/frame_source.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input/frame_readers.h"
#include "base/tool_error.h"
#include "tool_testing.h"

namespace upflow::tools {
namespace {

static_assert(sizeof(off_t) == 8, "every target is built with 64-bit file offsets");

// A raw file past 4 GiB, made sparse so the test writes nothing: on a 32-bit
// target its size does not fit the 32-bit stat, and the count and the
// whole-frame check must still see it.
TEST(RawFileSourceTest, SizesPastFourGibibytesAreCountedAndChecked) {
    constexpr int64_t kFrames = 32900;  // 4,295,424,000 bytes
    constexpr int64_t kBytes = kFrames * static_cast<int64_t>(kFrameBytes);
    struct Case {
        int64_t size;
        const char* message;  // "" for a good file
    } cases[] = {
        {kBytes, ""},
        {kBytes + 1, "size 4295424001 bytes is not a multiple of the frame size 130560"},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.Path("big-" + std::to_string(c.size) + ".raw");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const bool sized = ::ftruncate(fd, static_cast<off_t>(c.size)) == 0;
        ::close(fd);
        if (!sized) {
            GTEST_SKIP() << "the temporary folder's file system takes no sparse file of " << c.size << " bytes";
        }
        SourceOptions options;
        options.input = path;
        if (*c.message != '\0') {
            try {
                OpenFrameSource(options);
                ADD_FAILURE() << c.size << " bytes: accepted";
            } catch (const ToolError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            continue;
        }
        std::unique_ptr<FrameSource> source = OpenFrameSource(options);
        ASSERT_TRUE(source->FrameCount().has_value());
        EXPECT_EQ(*source->FrameCount(), kFrames);
        std::vector<uint8_t> frame(kFrameBytes, 1);
        ASSERT_TRUE(source->Next(frame.data()));
        EXPECT_EQ(frame, std::vector<uint8_t>(kFrameBytes, 0));
    }
}

}  // namespace
}  // namespace upflow::tools
