// --history-db: the store itself, with the time given by the test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "output/event_history.h"
#include "output/object_identities.h"
#include "tool_testing.h"

namespace upflow::tools::testing {
namespace {

namespace fs = std::filesystem;

// Drives EventHistory against SQLite files made in temporary folders, covering retention, listing
// and paging, schema upgrades, the queue of messages waiting for delivery, and refusal of foreign
// files. Events enter through Appeared and Left with start and end times handed in, so a simulated
// year passes without waiting and results do not depend on the clock. Results are read back
// through the store's own methods and also with plain SQL over a second connection. Several tests
// put the store in an inner scope, because its closing writes to the file and the checks that
// follow read what the closed store left behind.
constexpr double kJan1 = 1798761600.0;  // 2027-01-01T00:00:00Z

// The same id and start give the same event id again, so a test can look up an event later by
// rebuilding its object rather than keeping it. The first frame is ten times the id, which lets
// the expected frame counts be worked out from the frame passed to Left.
TrackedObject Object(int64_t id, double start) {
    TrackedObject o;
    o.id = id;
    o.firstFrame = id * 10;
    o.rect = ObjectRect{10, 20, 30, 40, {0, 0}, 900, 0.75f};
    o.eventId = EventId("cam", start, id);
    return o;
}

// A bound of 0 stands for no limit: the 30-day case below leaves the size at 0 and still expects
// 721 events with 3 KB pictures to be kept.
HistorySettings At(std::string path, double keepDays = 0.0, double maxMegabytes = 0.0, std::string snapshots = {}) {
    HistorySettings settings;
    settings.path = std::move(path);
    settings.keepDays = keepDays;
    settings.maxMegabytes = maxMegabytes;
    settings.snapshotFolder = std::move(snapshots);
    return settings;
}

// A statement run on a connection of the test's own.
std::string Query(const std::string& path, const std::string& sql) {
    // Runs any number of statements separated by semicolons, which is how the schema scripts below
    // are loaded. Rows come back as text, with columns parted by '|' and each row ended by a
    // newline, so a single count reads as "1\n"; statements without rows give an empty string.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string out;
    char* error = nullptr;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* text, int n, char** values, char**) {
            // SQLite calls this once per row with the pointer given after the callback, here the
            // address of the output string. The lambda must not capture, since only then does it
            // convert to the C function pointer that sqlite3_exec takes.
            auto* s = static_cast<std::string*>(text);
            for (int i = 0; i < n; ++i) {
                if (i > 0) {
                    s->push_back('|');
                }
                // SQL NULL arrives as a null pointer, which append must not be given.
                s->append(values[i] ? values[i] : "NULL");
            }
            *s += "\n";
            // A nonzero return would make sqlite3_exec stop with an abort error.
            return 0;
        },
        &out, &error);
    EXPECT_EQ(error, nullptr) << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
}

TEST(EventHistoryTest, RetentionByAgeAndSizeOverAYearKeepsTheNewestWithinTheBound) {
    // An event an hour for a year, each with a 3 KB picture; the first and
    // the last few with a --snapshots file, which goes with its event.
    struct Case {
        const char* name;
        // In the third case 300 days would allow about 7200 events, over 20 MB of pictures, so the
        // 0.5 MB bound is the one that decides.
        double keepDays;
        double maxMegabytes;
    } kCases[] = {{"30 days", 30.0, 0.0}, {"1 MB", 0.0, 1.0}, {"both, size first", 300.0, 0.5}};
    constexpr int kEvents = 365 * 24;
    const std::vector<uint8_t> picture(3000, 0xAB);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("history.db");
        std::vector<std::string> snapshots;
        {
            // The scope closes the store before the file's size and contents are checked.
            EventHistory history(At(path, c.keepDays, c.maxMegabytes, dir.path()));
            for (int i = 0; i < kEvents; ++i) {
                const double start = kJan1 + 3600.0 * i;
                TrackedObject o = Object(i + 1, start);
                if (i < 3 || i >= kEvents - 3) {
                    o.snapshot = dir.Path(o.eventId + ".jpg");
                    // The temporary stream is closed at the end of the statement, so the picture
                    // is on disk before the event is stored.
                    std::ofstream(o.snapshot) << "jpeg";
                    snapshots.push_back(o.snapshot);
                }
                history.Appeared(o, start, picture);
                history.Left(o, o.firstFrame + 25, start + 2.5, "");
            }
            EXPECT_EQ(history.condition(), HistoryCondition::kOk);
            EXPECT_EQ(history.writeFailures(), 0);
        }
        const double last = kJan1 + 3600.0 * (kEvents - 1);
        const std::string kept = Query(path, "SELECT count(*), min(start), max(start) FROM events");
        // stoll stops at the first '|' and so reads only the count; the next line skips past that
        // separator to read min(start).
        const int64_t count = std::stoll(kept);
        const double oldest = std::stod(kept.substr(kept.find('|') + 1));
        EXPECT_EQ(Query(path, "SELECT count(*) FROM thumbnails"), std::to_string(count) + "\n") << "pictures go with rows";
        // The newest event must survive whichever bound applies. Its start is a whole number of
        // seconds, so the six decimals of to_string lose nothing and the equality holds.
        EXPECT_EQ(Query(path, "SELECT count(*) FROM events WHERE start = " + std::to_string(last)), "1\n");
        if (c.keepDays > 0.0 && c.maxMegabytes == 0.0) {
            EXPECT_GE(oldest, last - c.keepDays * 86400.0);
            // The hours of the last 30 days, the one exactly 30 days back included.
            EXPECT_EQ(count, static_cast<int64_t>(c.keepDays * 24) + 1);
        }
        if (c.maxMegabytes > 0.0) {
            // After the close's checkpoint the file is the whole store.
            EXPECT_LE(fs::file_size(path), c.maxMegabytes * 1e6);
            // Nothing removed beyond what the bound needs: a row with its
            // picture takes well under 4 KB.
            EXPECT_GE(count, static_cast<int64_t>(c.maxMegabytes * 1e6 / 4096 * 0.8));
        }
        for (size_t i = 0; i < snapshots.size(); ++i) {
            // The first three files belong to the year's oldest events, which each case removes;
            // the last three belong to the newest, which stay.
            EXPECT_EQ(fs::exists(snapshots[i]), i >= 3) << snapshots[i];
        }
        EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok\n");
    }
}

TEST(EventHistoryTest, ListsNewestFirstByTimeRangeAndPagesOn) {
    TempDir dir;
    EventHistory history(At(dir.Path("h.db")));
    const std::vector<uint8_t> picture = {0xFF, 0xD8, 1, 2, 3};
    for (int i = 0; i < 10; ++i) {
        const TrackedObject o = Object(i + 1, kJan1 + 60.0 * i);
        // Odd i gets a picture, so ids 2, 4, 6, 8 and 10 have one and the odd ids have none.
        history.Appeared(o, kJan1 + 60.0 * i, i % 2 ? std::span<const uint8_t>(picture) : std::span<const uint8_t>());
        if (i < 5) {
            history.Left(o, o.firstFrame + 7, kJan1 + 60.0 * i + 3.0, i == 4 ? "gap" : "");
        }
    }
    // An end whose appearance never reached the store (the disk was full).
    TrackedObject late = Object(11, kJan1 + 600.0);
    history.Left(late, late.firstFrame + 2, kJan1 + 601.0, "shutdown");

    // The range covers ids 2 to 9, because id 10 starts exactly at the excluded upper end. Newest
    // first, a page of three is 9, 8, 7.
    const std::vector<HistoryEvent> page = history.List(kJan1 + 60.0, kJan1 + 540.0, 3);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].id, 9);
    EXPECT_EQ(page[2].id, 7);
    // The last sequence of one page is the cursor for the next and is itself excluded, so id 7 is
    // not given twice.
    const std::vector<HistoryEvent> next = history.List(kJan1 + 60.0, kJan1 + 540.0, 100, page.back().sequence);
    ASSERT_EQ(next.size(), 5u);  // 6 .. 2: since is inclusive, until not
    EXPECT_EQ(next.back().id, 2);
    const HistoryEvent& gap = next[1];
    EXPECT_EQ(gap.id, 5);
    EXPECT_EQ(gap.frames, 7);
    EXPECT_EQ(gap.reason, "gap");
    EXPECT_EQ(gap.end, kJan1 + 243.0);
    EXPECT_EQ(gap.box.width, 30);
    EXPECT_FALSE(gap.thumbnail);
    EXPECT_FALSE(next[0].end.has_value()) << "id 6 is still in the scene";

    const std::vector<HistoryEvent> all = history.List(std::nullopt, std::nullopt, 1000);
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all[0].eventId, late.eventId);
    // Frames are the frame given to Left less the object's first frame: 112 - 110 = 2, worked out
    // although Appeared was never called.
    EXPECT_EQ(all[0].frames, 2);
    EXPECT_EQ(all[0].reason, "shutdown");

    EXPECT_EQ(history.Thumbnail(Object(2, kJan1 + 60.0).eventId), picture);
    // An event stored without a picture and an unknown event id give the same empty answer.
    EXPECT_EQ(history.Thumbnail(Object(1, kJan1).eventId), std::nullopt);
    EXPECT_EQ(history.Thumbnail("no-such-event"), std::nullopt);
}

TEST(EventHistoryTest, AnOlderFileIsBroughtUpToDateWithItsEvents) {
    // Files as the earlier schemas left them, each with an event.
    const std::string v1 =
        "CREATE TABLE events(sequence INTEGER PRIMARY KEY, event_id TEXT NOT NULL UNIQUE,"
        " object_id INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, w INTEGER NOT NULL,"
        " h INTEGER NOT NULL, start REAL NOT NULL, end REAL, first_frame INTEGER NOT NULL, frames INTEGER,"
        " reason TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX events_start ON events(start);"
        "INSERT INTO events VALUES(1, 'cam-old-1', 1, 1, 2, 3, 4, 1798761600.5, 1798761601.5, 0, 12, 'gap');";
    // In the version 2 script the column is added after the row is inserted. The INSERT names no
    // columns and supplies twelve values, so it would fail against a table that already had the
    // thirteenth.
    struct Case {
        int version;
        std::string sql;
    } kCases[] = {
        {1, v1 + "PRAGMA user_version = 1;"},
        {2, v1 + "CREATE TABLE thumbnails(sequence INTEGER PRIMARY KEY, jpeg BLOB NOT NULL);"
                 "ALTER TABLE events ADD COLUMN snapshot TEXT NOT NULL DEFAULT '';"
                 "INSERT INTO thumbnails VALUES(1, x'FFD8AA');"
                 "PRAGMA user_version = 2;"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.version);
        TempDir dir;
        const std::string path = dir.Path("old.db");
        Query(path, c.sql);
        {
            EventHistory history(At(path));
            const TrackedObject o = Object(2, kJan1 + 10.0);
            // Put comes before Appeared because a message is stored along with its event's next
            // write.
            history.Put(o.eventId, R"({"type":"new"})");
            history.Appeared(o, kJan1 + 10.0, std::vector<uint8_t>{0xFF, 0xD8});
            const std::vector<HistoryEvent> all = history.List(std::nullopt, std::nullopt, 10);
            ASSERT_EQ(all.size(), 2u);
            EXPECT_EQ(all[1].eventId, "cam-old-1");
            EXPECT_EQ(all[1].frames, 12);
            EXPECT_EQ(all[1].reason, "gap");
            // Only the version 2 file holds a thumbnail row for the old event; the upgrade must
            // keep it and must not report one for version 1.
            EXPECT_EQ(all[1].thumbnail, c.version >= 2);
            EXPECT_TRUE(all[0].thumbnail);
            EXPECT_EQ(history.After(0, 10).size(), 1u) << "the outbox is there";
        }
        EXPECT_EQ(Query(path, "PRAGMA user_version"), std::to_string(kHistorySchemaVersion) + "\n");
        EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok\n");
    }
}

TEST(EventHistoryTest, MessagesWaitInOrderUntilDeliveredAcrossAReopening) {
    TempDir dir;
    const std::string path = dir.Path("h.db");
    HistorySettings settings = At(path);
    settings.pictureUrls = true;
    const TrackedObject pictured = Object(1, kJan1);
    const TrackedObject plain = Object(2, kJan1 + 1.0);
    std::vector<int64_t> sequences;
    {
        EventHistory history(settings);
        int kept = 0;
        // Counts the store's notices that messages were kept: one for each of the three event
        // writes and one for KeepMessages(), four in all.
        history.OnKept([&] { ++kept; });
        history.Put(pictured.eventId, R"({"type":"new","id":1})");
        history.Appeared(pictured, kJan1, std::vector<uint8_t>{0xFF, 0xD8, 7});
        history.Put(plain.eventId, R"({"type":"new","id":2})");
        history.Appeared(plain, kJan1 + 1.0, {});
        history.Put(pictured.eventId, R"({"type":"end","id":1})");
        history.Left(pictured, pictured.firstFrame + 5, kJan1 + 2.0, "");
        // A message whose event has no write of its own waits for KeepMessages().
        history.Put("cam-elsewhere", R"({"type":"end","id":3})");
        EXPECT_EQ(history.After(0, 10).size(), 3u);
        history.KeepMessages();
        EXPECT_EQ(kept, 4);

        const std::vector<EventOutbox::Message> all = history.After(0, 10);
        ASSERT_EQ(all.size(), 4u);
        // The picture's address is added to the message when the event is stored with a thumbnail.
        // The later "end" message of the same event stays as it was put.
        EXPECT_EQ(all[0].payload,
                  R"({"type":"new","id":1,"picture":"history/)" + pictured.eventId + R"(.jpg"})");
        EXPECT_EQ(all[1].payload, R"({"type":"new","id":2})") << "no thumbnail, no picture";
        EXPECT_EQ(all[2].payload, R"({"type":"end","id":1})");
        EXPECT_EQ(all[3].payload, R"({"type":"end","id":3})");
        for (size_t i = 1; i < all.size(); ++i) {
            EXPECT_GT(all[i].sequence, all[i - 1].sequence);
        }
        // After() excludes the sequence it is given, so a reader passes the last one it has
        // handled.
        EXPECT_EQ(history.After(all[1].sequence, 1).front().sequence, all[2].sequence);

        // Delivered() only notes the message. The count of waiting messages stays at 4 until
        // Settle(true) writes both notes down, and then falls to 2.
        history.Delivered(all[0].sequence);
        history.Delivered(all[1].sequence);
        history.Settle(false);  // too few, too soon: not written yet
        EXPECT_EQ(history.messagesWaiting(), 4);
        history.Settle(true);
        EXPECT_EQ(history.messagesWaiting(), 2);
        sequences = {all[2].sequence, all[3].sequence};
        history.Delivered(all[2].sequence);  // written down when the store closes
    }
    EventHistory again(settings);
    const std::vector<EventOutbox::Message> left = again.After(0, 10);
    // The third message was delivered but not settled before the close, so only the fourth is
    // left.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].sequence, sequences[1]);
    EXPECT_EQ(again.messagesWaiting(), 1);
    again.Put("cam-elsewhere", R"({"type":"end","id":4})");
    again.KeepMessages();
    EXPECT_GT(again.After(0, 10).back().sequence, sequences[1]) << "sequences go on across the reopening";
    EXPECT_EQ(again.TakeDropped(), 0);
}

TEST(EventHistoryTest, RetentionTakesWaitingMessagesWithTheirEventsAndCountsThem) {
    TempDir dir;
    const std::string path = dir.Path("h.db");
    // 300 pictures of 3000 bytes come to 900 KB against a bound of 200 KB, so old events must go
    // while the loop runs.
    EventHistory history(At(path, 0.0, 0.2));
    const std::vector<uint8_t> picture(3000, 0xAB);
    constexpr int kEvents = 300;
    for (int i = 0; i < kEvents; ++i) {
        const TrackedObject o = Object(i + 1, kJan1 + 60.0 * i);
        history.Put(o.eventId, R"({"type":"new","id":)" + std::to_string(i + 1) + "}");
        history.Appeared(o, kJan1 + 60.0 * i, picture);
    }
    // TakeDropped() hands over the count since it was last asked and starts again from zero, while
    // messagesDropped() keeps the running total.
    const int64_t dropped = history.TakeDropped();
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(dropped + history.messagesWaiting(), kEvents);
    EXPECT_EQ(history.TakeDropped(), 0) << "each counted once";
    EXPECT_EQ(history.messagesDropped(), dropped);
    // What waits is exactly the messages of the events still stored.
    EXPECT_EQ(Query(path, "SELECT count(*) FROM outbox o JOIN events e ON e.sequence = o.event"),
              std::to_string(history.messagesWaiting()) + "\n");
    // Events go oldest first, so the lost messages are an unbroken run from id 1. Had 250 been
    // dropped, the first one waiting would be id 251.
    EXPECT_EQ(history.After(0, 1).front().payload,
              R"({"type":"new","id":)" + std::to_string(dropped + 1) + "}");
}

TEST(EventHistoryTest, RefusesWhatIsNoHistoryOfThisProgram) {
    // The second file has user_version 0, just as a new empty database does, so it is the table
    // already in it that marks it as foreign.
    struct Case {
        const char* name;
        const char* sql;       // run on the file first; nullptr: text
        const char* message;   // in the error
    } kCases[] = {
        {"newer", "CREATE TABLE x(a); PRAGMA user_version = 99;", "schema version 99, newer"},
        {"another program's", "CREATE TABLE x(a);", "not an event history"},
        {"not SQLite", nullptr, "not an event history"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("h.db");
        if (c.sql) {
            Query(path, c.sql);
        } else {
            std::ofstream(path) << "timestamp,event\n1,appear\n" << std::string(600, 'x');
        }
        try {
            EventHistory history(At(path));
            ADD_FAILURE() << "opened";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A refused file must not be emptied.
        EXPECT_EQ(fs::file_size(path) > 0, true);
    }
    // SQLite can create a missing file but not a missing folder, and that failure too must surface
    // as a ToolError.
    EXPECT_THROW(EventHistory(At("/no/such/folder/h.db")), ToolError);
}

}  // namespace
}  // namespace upflow::tools::testing
