/*
 * Checks how published object records get lasting ids and how those become lines of JSON. Update
 * compares a ResultBlock with the one before it, returns what appeared and what left, and keeps
 * the held objects in current(). The writer takes both, so each test that writes calls Update
 * first and hands the outcome to Frame or Shutdown. The JSON is parsed back rather than compared
 * as text, so the order of fields does not matter.
 */
#include "output/result_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace upflow::tools {
namespace {

// The pixel count is three short of the full area, so the fill ratio is no round fraction: 30 x 50
// gives 1497 pixels and a ratio of 0.998, which the exact round trip check below relies on.
ObjectRect Box(int32_t x, int32_t y, int32_t w, int32_t h) {
    ObjectRect r{};
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    r.pixelCount = w * h - 3;
    r.fillRatio = static_cast<float>(r.pixelCount) / static_cast<float>(w * h);
    return r;
}

// Fills the block from the front and leaves the other slots zero. The list must fit the results
// array, since the count is also the index of the next slot.
ResultBlock Published(std::initializer_list<ObjectRect> boxes) {
    ResultBlock block{};
    for (const ObjectRect& b : boxes) {
        block.results[block.resultCount++] = b;
    }
    return block;
}

TEST(ObjectIdentitiesTest, AnObjectKeepsItsIdWhileItsRecordIsPublished) {
    ObjectIdentities ids;
    const ObjectRect a = Box(10, 100, 30, 50), b = Box(200, 50, 30, 60);
    ObjectChanges c = ids.Update(Published({a}), 5, 0.2, 1700000000.0 + 0.2);
    ASSERT_EQ(c.appeared.size(), 1u);
    EXPECT_EQ(c.appeared[0].id, 1);
    EXPECT_TRUE(c.left.empty());

    c = ids.Update(Published({a, b}), 6, 0.24, 1700000000.0 + 0.24);
    ASSERT_EQ(c.appeared.size(), 1u);
    EXPECT_EQ(c.appeared[0].id, 2);
    EXPECT_EQ(ids.current()[0].id, 1);
    EXPECT_EQ(ids.current()[0].firstFrame, 5);

    // a leaves; b moves to the front of the list and keeps its id.
    c = ids.Update(Published({b}), 7, 0.28, 1700000000.0 + 0.28);
    EXPECT_TRUE(c.appeared.empty());
    ASSERT_EQ(c.left.size(), 1u);
    EXPECT_EQ(c.left[0].id, 1);
    EXPECT_EQ(ids.current()[0].id, 2);

    // A record that differs in any field is another object, even at the same place.
    ObjectRect b2 = b;
    // One more pixel makes b leave as id 2 and b2 arrive as id 3 in the same update; an id is not
    // handed out again.
    b2.pixelCount += 1;
    c = ids.Update(Published({b2}), 8, 0.32, 1700000000.0 + 0.32);
    ASSERT_EQ(c.appeared.size(), 1u);
    ASSERT_EQ(c.left.size(), 1u);
    EXPECT_EQ(c.appeared[0].id, 3);
    EXPECT_EQ(ids.appearedCount(), 3);
}

TEST(ObjectIdentitiesTest, ResultCountOutsideTheCapacityIsClamped) {
    ObjectIdentities ids;
    ResultBlock block = Published({Box(1, 1, 20, 20)});
    // The count claims 1000, but ten records are read: the one real box and nine zero ones.
    // Identical records still count as separate objects, hence ten appearances.
    block.resultCount = 1000;
    EXPECT_EQ(ids.Update(block, 0, 0.0, 1700000000.0 + 0.0).appeared.size(), 10u);
    // A negative count is read as an empty list, so all ten objects held since the last update
    // leave.
    block.resultCount = -4;
    EXPECT_EQ(ids.Update(block, 1, 0.0, 1700000000.0 + 0.0).left.size(), 10u);
}

TEST(JsonLinesWriterTest, WritesEventsBeforeTheFrameLine) {
    std::ostringstream out;
    JsonLinesWriter writer(out, false);
    RunDescription run;
    run.tool = "upflow-replay";
    run.source = "scene demo";
    run.frames = 3;
    run.holdSeconds = 4;
    run.sensitivity = 8;
    ExclusionZone z{1, 0, 0, 100, 50, 0};
    run.zones = {z};
    run.fps = 25.0;
    writer.Start(run);
    ObjectIdentities ids;
    const ObjectRect a = Box(10, 100, 30, 50);
    // The object is first seen at frame 2 and is gone by frame 4, which gives the 2 frames and
    // 0.16 - 0.08 = 0.08 seconds expected of its leave line.
    const ObjectChanges first = ids.Update(Published({a}), 2, 0.08, 1700000000.0 + 0.08);
    writer.Frame(2, 0.08, 1000, first, ids.current());
    const ObjectChanges second = ids.Update(Published({}), 4, 0.16, 1700000000.0 + 0.16);
    writer.Frame(4, 0.16, 1000, second, ids.current());
    writer.End(5, ids.appearedCount(), false);

    std::istringstream in(out.str());
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));  // every line is one JSON object
    }
    // Start, appear, frame, leave, frame, end: each change comes before the line of the frame it
    // happened in.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["type"], "start");
    EXPECT_EQ(lines[0]["frames"], 3);
    EXPECT_EQ(lines[0]["zones"][0]["x2"], 100);
    EXPECT_EQ(lines[1]["type"], "appear");
    EXPECT_EQ(lines[1]["id"], 1);
    // The id carries the time of appearance, 1700000000.08, and the sequence number; the leave
    // line must repeat it so that a reader can pair the two.
    EXPECT_EQ(lines[1]["eventId"], "upflow-20231114T221320.080Z-1");
    EXPECT_EQ(lines[1]["x"], 10);
    EXPECT_EQ(lines[1]["pixelCount"], 1497);
    EXPECT_EQ(static_cast<float>(lines[1]["fillRatio"].get<double>()), a.fillRatio);  // exact round trip
    EXPECT_EQ(lines[2]["type"], "frame");
    EXPECT_EQ(lines[2]["clock"], 1000);
    EXPECT_EQ(lines[2]["count"], 1);
    EXPECT_EQ(lines[2]["objects"][0]["ageFrames"], 0);
    EXPECT_EQ(lines[3]["type"], "leave");
    EXPECT_EQ(lines[3]["eventId"], lines[1]["eventId"]);
    EXPECT_FALSE(lines[3].contains("reason"));
    EXPECT_EQ(lines[3]["frames"], 2);
    EXPECT_DOUBLE_EQ(lines[3]["seconds"].get<double>(), 0.08);
    EXPECT_EQ(lines[4]["type"], "frame");
    EXPECT_EQ(lines[4]["count"], 0);
    EXPECT_EQ(lines[5]["type"], "end");
    EXPECT_EQ(lines[5]["objects"], 1);

    std::ostringstream quiet;
    JsonLinesWriter eventsOnly(quiet, true);
    // The same changes go to a writer made with true: the frame line is dropped while the leave
    // event still comes out.
    eventsOnly.Frame(4, 0.16, 1000, second, ids.current());
    EXPECT_EQ(quiet.str().find("\"type\":\"frame\""), std::string::npos);
    EXPECT_NE(quiet.str().find("\"leave\""), std::string::npos);
}

// The time is rounded as a whole before it is split into fields. For .9996 the milliseconds round
// to 1000, so the second goes from 20 to 21 and the fraction to 000; rounding the fraction alone
// would print a four-digit part.
TEST(EventIdTest, CameraStartToTheMillisecondAndSequence) {
    struct Case {
        double unixTime;
        int64_t sequence;
        const char* expected;
    } cases[] = {
        {0.0, 1, "cam-19700101T000000.000Z-1"},
        {1700000000.0796, 12, "cam-20231114T221320.080Z-12"},  // rounded to the nearest millisecond
        {1700000000.9996, 3, "cam-20231114T221321.000Z-3"},    // the carry reaches the second
        {4294967295.5, 7, "cam-21060207T062815.500Z-7"},       // replay's largest start time
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventId("cam", c.unixTime, c.sequence), c.expected) << c.unixTime;
    }
}

TEST(JsonLinesWriterTest, ObjectsStillHeldAtShutdownLeaveWithTheReason) {
    ObjectIdentities ids("door");
    // 100.12 s after the epoch is 1 minute 40.12 seconds, hence 000140.120 in the first id.
    ids.Update(Published({Box(10, 100, 30, 50)}), 3, 0.12, 100.12);
    ids.Update(Published({Box(10, 100, 30, 50), Box(200, 50, 30, 60)}), 5, 0.2, 100.2);
    std::ostringstream out;
    JsonLinesWriter writer(out, true);
    // Both objects are still held, so no Update reports them as left; Shutdown writes their leave
    // lines from the current list.
    writer.Shutdown(9, 0.36, ids.current(), "shutdown");
    std::istringstream in(out.str());
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    // The last frame counts here because the objects are still in it: 9 - 3 + 1 = 7 and 9 - 5 + 1
    // = 5. An ordinary leave is noticed in the first frame without the object, so that frame is
    // not counted.
    const std::pair<const char*, int> expected[] = {{"door-19700101T000140.120Z-1", 7},
                                                    {"door-19700101T000140.200Z-2", 5}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i]["type"], "leave");
        EXPECT_EQ(lines[i]["reason"], "shutdown");
        EXPECT_EQ(lines[i]["frame"], 9);
        EXPECT_EQ(lines[i]["eventId"], expected[i].first);
        EXPECT_EQ(lines[i]["frames"], expected[i].second);  // frames 3..9 and 5..9
    }
}

}  // namespace
}  // namespace upflow::tools
