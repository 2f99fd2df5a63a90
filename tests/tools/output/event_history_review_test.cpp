// --history-db as the review pages use it: deletion by event and by range
// (rows, thumbnails and --snapshots pictures; events still in the scene
// stay), counting, and what a resumed event stream reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "output/event_history.h"
#include "output/object_identities.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kJan1 = 1798761600.0;  // 2027-01-01T00:00:00Z
const std::vector<uint8_t> kPicture(600, 0x42);

TrackedObject Object(int64_t id, double start, const std::string& snapshot = {}) {
    TrackedObject o;
    o.id = id;
    o.firstFrame = id * 10;
    o.rect = ObjectRect{10, 20, 30, 40, {0, 0}, 900, 0.75f};
    o.eventId = EventId("cam", start, id);
    o.snapshot = snapshot;
    return o;
}

std::vector<std::string> Ids(const std::vector<HistoryEvent>& events) {
    std::vector<std::string> ids;
    for (const HistoryEvent& e : events) {
        ids.push_back(e.eventId);
    }
    return ids;
}

// Six events an hour apart, each with a picture and a --snapshots file,
// lasting ten minutes; the last is still in the scene.
struct Stored {
    TempDir dir;
    std::vector<TrackedObject> objects;
    std::unique_ptr<EventHistory> history;

    Stored() {
        HistorySettings settings;
        settings.path = dir.Path("h.db");
        history = std::make_unique<EventHistory>(settings);
        for (int i = 0; i < 6; ++i) {
            const double start = kJan1 + 3600.0 * i;
            const std::string snapshot = dir.Path("snap-" + std::to_string(i) + ".jpg");
            WriteFile(snapshot, "picture");
            objects.push_back(Object(i + 1, start, snapshot));
            history->Appeared(objects.back(), start, kPicture);
            if (i < 5) {
                history->Left(objects.back(), objects.back().firstFrame + 25, start + 600.0, "");
            }
        }
    }
    std::vector<std::string> Left() const { return Ids(history->List(std::nullopt, std::nullopt, 1000)); }
    std::string Id(int i) const { return objects[size_t(i)].eventId; }
};

TEST(EventHistoryReviewTest, DeletesByEventAndByRangeWithPicturesButNotWhatIsInTheScene) {
    Stored s;
    EXPECT_EQ(s.history->Delete(s.Id(2)), 1);
    EXPECT_EQ(s.history->Delete(s.Id(2)), 0) << "gone already";
    EXPECT_EQ(s.history->Delete(s.Id(5)), 0) << "still in the scene";
    EXPECT_EQ(s.history->Delete("no-such-event"), 0);
    EXPECT_FALSE(s.history->Thumbnail(s.Id(2)));
    EXPECT_FALSE(fs::exists(s.dir.Path("snap-2.jpg")));
    EXPECT_EQ(s.Left(), (std::vector<std::string>{s.Id(5), s.Id(4), s.Id(3), s.Id(1), s.Id(0)}));

    // [start of 1, start of 4): 1 and 3; then from 4 on: 4, not 5.
    EXPECT_EQ(s.history->Count(kJan1 + 3600.0, kJan1 + 4 * 3600.0), 2);
    EXPECT_EQ(s.history->Delete(kJan1 + 3600.0, kJan1 + 4 * 3600.0), 2);
    EXPECT_EQ(s.history->Delete(kJan1 + 4 * 3600.0, std::nullopt), 1);
    EXPECT_EQ(s.Left(), (std::vector<std::string>{s.Id(5), s.Id(0)}));
    for (int i = 0; i < 6; ++i) {
        const bool kept = i == 0 || i == 5;
        EXPECT_EQ(fs::exists(s.dir.Path("snap-" + std::to_string(i) + ".jpg")), kept) << i;
        EXPECT_EQ(s.history->Thumbnail(s.Id(i)).has_value(), kept) << i;
    }
    // The one in the scene leaves later and is stored whole.
    s.history->Left(s.objects[5], s.objects[5].firstFrame + 25, kJan1 + 5 * 3600.0 + 600.0, "gap");
    EXPECT_EQ(s.history->Delete(std::nullopt, std::nullopt), 2);
    EXPECT_EQ(s.Left(), std::vector<std::string>{});
}

TEST(EventHistoryReviewTest, ChangedAfterGivesWhatStartedOrEndedLaterOldestFirst) {
    Stored s;
    struct Case {
        double after;
        std::vector<int> events;  // of s.objects
    } const kCases[] = {
        {kJan1 - 1.0, {0, 1, 2, 3, 4, 5}},
        {kJan1 + 300.0, {0, 1, 2, 3, 4, 5}},       // 0 ended after
        {kJan1 + 600.0, {1, 2, 3, 4, 5}},          // 0 ended exactly then
        {kJan1 + 4 * 3600.0 + 1.0, {4, 5}},        // 4 began before, ended after
        {kJan1 + 5 * 3600.0, {}},                  // 5 began then and has not ended
        {kJan1 + 5 * 3600.0 + 1.0, {}},
    };
    for (const Case& c : kCases) {
        std::vector<std::string> expected;
        for (int i : c.events) {
            expected.push_back(s.Id(i));
        }
        EXPECT_EQ(Ids(s.history->ChangedAfter(c.after, 1000)), expected) << c.after - kJan1;
    }
    EXPECT_EQ(Ids(s.history->ChangedAfter(kJan1 - 1.0, 2)), (std::vector<std::string>{s.Id(0), s.Id(1)}));
    // An end more than a day after its start is not looked for.
    s.history->Left(s.objects[5], 900, kJan1 + 5 * 3600.0 + 2 * 86400.0, "");
    EXPECT_EQ(Ids(s.history->ChangedAfter(kJan1 + 5 * 3600.0 + 86400.0 + 1.0, 1000)), std::vector<std::string>{});
    EXPECT_EQ(Ids(s.history->ChangedAfter(kJan1 + 5 * 3600.0 + 3600.0, 1000)), std::vector<std::string>{s.Id(5)});
}

}  // namespace
}  // namespace upflow::tools::testing
