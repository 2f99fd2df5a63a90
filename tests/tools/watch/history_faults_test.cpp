// upflow-watch --history-db through its faults, end to end: SIGKILL while
// events are written, a full file system, a read-only mount
// (history_faults.sh). The mounts need root and a mount namespace of the
// test's own; without them those cases are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

const std::string kScript = std::string(UPFLOW_SOURCE_DIR) + "/tests/tools/watch/history_faults.sh";

TEST(HistoryFaultsTest, TheFileStaysWholeAndTheEventsGoOn) {
    if (!CanUnshareIpc() || !HaveProgram("sqlite3")) {
        GTEST_SKIP() << "needs a private IPC namespace and the sqlite3 shell";
    }
    const bool mounts = geteuid() == 0 && RunProcess({"unshare", "--mount", "true"}).status == 0;
    struct Case {
        const char* how;
        bool needsMounts;
        const char* notice;  // the store's JSON line, when the case makes one
    } kCases[] = {
        {"kill", false, nullptr},
        {"full", true, R"("type":"history","state":"full","error":")"},
        {"readonly", true, R"("type":"history","state":"read-only")"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.how);
        if (c.needsMounts && !mounts) {
            continue;
        }
        TempDir dir;
        std::vector<std::string> argv = {"unshare", "--ipc", "sh", kScript, dir.path(), UPFLOWD_BIN,
                                         UPFLOW_WATCH_BIN, UPFLOW_FEED_BIN, c.how};
        if (c.needsMounts) {
            argv.insert(argv.begin() + 2, {"--mount", "--propagation", "private"});
        }
        const ProcessResult r = RunProcess(argv);
        ASSERT_EQ(r.status, 0) << r.err << ReadFile(dir.Path("watch.err"));
        if (c.notice) {
            const std::string out = ReadFile(dir.Path("out.jsonl"));
            EXPECT_NE(out.find(c.notice), std::string::npos) << out;
            EXPECT_NE(out.find(R"({"type":"end")"), std::string::npos) << "the run ends as always";
        }
    }
}

}  // namespace
}  // namespace upflow::tools::testing
