// The export's tar stream, read back by GNU tar: names that fit the name
// field, names cut into prefix and name at a '/', sizes on and off the block
// size; names that fit neither way are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/tool_error.h"
#include "tool_testing.h"
#include "web/tar_stream.h"

namespace upflow::tools::testing {
namespace {

TEST(TarStreamTest, GnuTarReadsWhatIsWritten) {
    struct Case {
        std::string name;
        size_t size;
    } const kCases[] = {
        {"events.jsonl", 0},
        {"history/cam-1798761600000-7.jpg", 512},
        {std::string(100, 'n'), 1},                                // the whole name field
        {"history/" + std::string(96, 'i') + ".jpg", 1023},        // 108 bytes: cut at the '/'
        {std::string(150, 'p') + "/" + std::string(100, 'f'), 3},  // both fields full
    };
    TempDir dir;
    std::string archive;
    std::string listing;
    for (const Case& c : kCases) {
        ASSERT_TRUE(FitsTarHeader(c.name)) << c.name;
        const std::string body(c.size, 'x');
        archive += TarHeader(c.name, c.size, 1798761600) + body + TarPadding(c.size);
        EXPECT_EQ(archive.size() % 512, 0u) << c.name;
        listing += c.name + "\n";
    }
    archive += TarEnd();
    WriteFile(dir.Path("a.tar"), archive);
    const std::string list = dir.Path("list");
    ASSERT_EQ(std::system(("tar -tf " + dir.Path("a.tar") + " > " + list).c_str()), 0);
    EXPECT_EQ(ReadFile(list), listing);
    // Every file whole, byte for byte.
    for (const Case& c : kCases) {
        const std::string out = dir.Path("out");
        ASSERT_EQ(std::system(("tar -xOf " + dir.Path("a.tar") + " '" + c.name + "' > " + out).c_str()), 0);
        EXPECT_EQ(ReadFile(out), std::string(c.size, 'x')) << c.name;
    }
}

TEST(TarStreamTest, NamesThatFitNoHeaderAreRefused) {
    for (const std::string& name : {std::string(101, 'n'), std::string(156, 'p') + "/" + std::string(10, 'f'),
                                    "history/" + std::string(101, 'f'), std::string()}) {
        EXPECT_FALSE(FitsTarHeader(name)) << name;
        EXPECT_THROW(TarHeader(name, 1, 0), ToolError) << name;
    }
}

}  // namespace
}  // namespace upflow::tools::testing
