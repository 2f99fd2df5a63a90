// Event ids end to end: replay's are reproducible and follow its start time;
// objects still held when a run stops leave with "reason":"shutdown".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

// Runs the replay program three times, twice from one start time and once from a time 600 seconds
// later, and compares the event ids it printed. Collect reduces the JSON lines of one run to an
// Events, and the test then works on these structs alone. A leave that carries a reason goes into
// a list of its own, so that the ids sent at shutdown can be set against the objects of the last
// frame.
struct Events {
    std::vector<std::string> appearIds, leaveIds, shutdownIds;
    std::vector<std::string> lastObjects;  // the ids of the last frame line
};

Events Collect(const std::string& out) {
    Events e;
    std::vector<int64_t> last;
    std::vector<std::pair<int64_t, std::string>> ids;  // id -> eventId
    for (const nlohmann::json& line : ParseJsonLines(out)) {
        if (line["type"] == "appear") {
            e.appearIds.push_back(line["eventId"]);
            ids.emplace_back(line["id"], line["eventId"]);
        } else if (line["type"] == "leave") {
            (line.contains("reason") ? e.shutdownIds : e.leaveIds).push_back(line["eventId"]);
            if (line.contains("reason")) {
                EXPECT_EQ(line["reason"], "shutdown");
            }
        } else if (line["type"] == "frame") {
            // A frame line replaces the ids of the one before it, so after the loop only the last
            // frame's are left.
            last.clear();
            for (const nlohmann::json& o : line["objects"]) {
                last.push_back(o["id"]);
            }
        }
    }
    // The last frame's order is kept, because the test compares this list with the shutdown leaves
    // as vectors: the same ids in another order would fail.
    for (int64_t id : last) {
        for (const auto& [k, eventId] : ids) {
            if (k == id) {
                e.lastObjects.push_back(eventId);
            }
        }
    }
    return e;
}

TEST(EventIdsTest, ReplayRepeatsItsIdsAndEndsWhatItHolds) {
    auto run = [](const std::string& startTime) {
        const ProcessResult r = RunProcess({UPFLOW_REPLAY_BIN, "--scene", "rising", "--frames", "30", "--hold",
                                            "255", "--clear-mask", "1", "--camera-id", "gate", "--start-time",
                                            startTime});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string first = run("1700000000"), again = run("1700000000"), later = run("1700000600");
    const Events a = Collect(first), b = Collect(again), c = Collect(later);
    ASSERT_GT(a.appearIds.size(), 3u);
    EXPECT_EQ(a.appearIds, b.appearIds);
    EXPECT_EQ(a.shutdownIds, b.shutdownIds);
    for (size_t i = 0; i < a.appearIds.size() && i < c.appearIds.size(); ++i) {
        EXPECT_NE(a.appearIds[i], c.appearIds[i]);
    }
    // 1700000000 is 2023-11-14 22:13:20 UTC. The prefix stops at the minute, which leaves the
    // seconds and whatever follows them open.
    EXPECT_EQ(a.appearIds[0].rfind("gate-20231114T2213", 0), 0u) << a.appearIds[0];
    // Every object of the last frame leaves at the end, and only those.
    ASSERT_FALSE(a.lastObjects.empty());
    EXPECT_EQ(a.shutdownIds, a.lastObjects);
    for (const std::string& id : a.leaveIds) {
        EXPECT_EQ(std::count(a.appearIds.begin(), a.appearIds.end(), id), 1) << id;
    }
}

}  // namespace
}  // namespace upflow::tools::testing
