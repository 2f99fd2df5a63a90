// Temporary output files in a folder that another user may write: a link
// planted under a name the tool could use is never written through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output/partial_file.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

namespace fs = std::filesystem;

TEST(PartialFileTest, PlantedLinksAreNeitherFollowedNorReused) {
    TempDir dir;
    WriteFile(dir.Path("victim"), "precious");
    // The names a writer could be expected to use: the pid-based temporary
    // name of this process, and the final name itself.
    fs::create_symlink(dir.Path("victim"), dir.Path(".out.partial-" + std::to_string(::getpid()) + ".json"));
    fs::create_symlink(dir.Path("victim"), dir.Path("out.json"));
    {
        PartialFile file(dir.Path("out.json"), "--dump");
        EXPECT_FALSE(fs::is_symlink(file.partialPath()));
        struct stat info {};
        ASSERT_EQ(::lstat(file.partialPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u);
        // Two writers of one name never share a temporary file.
        PartialFile other(dir.Path("out.json"), "--dump");
        EXPECT_NE(other.partialPath(), file.partialPath());
        file.Write("fresh", 5);
        file.Commit();
    }
    EXPECT_EQ(ReadFile(dir.Path("victim")), "precious");
    EXPECT_FALSE(fs::is_symlink(dir.Path("out.json")));
    EXPECT_EQ(ReadFile(dir.Path("out.json")), "fresh");
    // The second writer, never committed, left nothing behind.
    int entries = 0;
    for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 3) << "victim, the planted link, out.json";
}

TEST(PartialFileTest, PrivateFolderIsNewAndClosedToOthers) {
    TempDir dir;
    std::string a, b;
    {
        PrivateFolder first(dir.Path("clip.mp4"), "--annotate");
        PrivateFolder second(dir.Path("clip.mp4"), "--annotate");
        a = first.path();
        b = second.path();
        EXPECT_NE(a, b);
        for (const std::string& folder : {a, b}) {
            EXPECT_EQ(fs::path(folder).parent_path(), fs::path(dir.path()));
            struct stat info {};
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 077, 0u);
        }
        // The path a child is given reaches the folder; a finished entry goes
        // into place, and what is left goes with the folder.
        WriteFile(first.ChildPath("clip.mp4"), "encoded");
        WriteFile(first.ChildPath("left-over"), "x");
        EXPECT_EQ(first.Entries(), (std::vector<std::string>{"clip.mp4", "left-over"}));
        first.Commit("clip.mp4", dir.Path("clip.mp4"));
    }
    EXPECT_EQ(ReadFile(dir.Path("clip.mp4")), "encoded");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    try {
        PrivateFolder missing(dir.Path("missing/clip.mp4"), "--annotate");
        ADD_FAILURE() << "a folder in a missing folder";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("--annotate: cannot create a folder beside"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace upflow::tools::testing
