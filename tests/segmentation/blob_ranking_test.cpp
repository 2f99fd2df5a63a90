/*
 * Checks the ranking of detected blobs by box area, where a box with either side below a minimum
 * set by its row scores zero. MinimumSide and RankScore are tested directly, and RankBlobs mostly
 * through Rank, which copies the boxes into a capacity-sized array and keeps both the returned
 * count and the reordered records. RankBlobs works in place: it swaps the best remaining record
 * forward, then trims the ranked ones, so the tests follow records by a tag in pixelCount.
 */
#include "segmentation/blob_ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace upflow {
namespace {

ObjectRect Box(int32_t x, int32_t y, int32_t width, int32_t height, int32_t tag = 0) {
    ObjectRect r{};
    r.x = x;
    r.y = y;
    r.width = width;
    r.height = height;
    r.pixelCount = tag;  // identifies the record after the swaps
    r.fillRatio = 0.5f;
    return r;
}

// Runs the ranking on `boxes` in a capacity-sized array; returns the result.
struct Ranked {
    // Only the first count records are ranked; blobs holds the full capacity, so the records
    // behind them can be checked too.
    int32_t count;
    std::vector<ObjectRect> blobs;
};

// boxes must not hold more than kBlobCapacity records, since the copy has no bounds check of its
// own.
Ranked Rank(const std::vector<ObjectRect>& boxes) {
    Ranked out{0, std::vector<ObjectRect>(kBlobCapacity)};
    std::copy(boxes.begin(), boxes.end(), out.blobs.begin());
    BlobFilter filter;
    filter.blobCount = static_cast<int32_t>(boxes.size());
    out.count = RankBlobs(filter, out.blobs.data());
    // The ranking reports its count only by return value and must leave the filter's own count as
    // it was.
    EXPECT_EQ(filter.blobCount, static_cast<int32_t>(boxes.size()));
    return out;
}

// Neighbouring rows pin each step: row 97 still gives 10 and row 98 gives 11. The side never drops
// below 10 in these cases, even for a negative row.
TEST(RankBlobs, MinimumSideGrowsDownTheImage) {
    struct Case {
        int32_t row, side;
    } kCases[] = {{0, 10},   {88, 10},  {89, 10},  {97, 10},  {98, 11},  {106, 11}, {107, 12},
                  {160, 18}, {168, 18}, {169, 19}, {195, 21}, {196, 22}, {204, 22}, {266, 29},
                  {267, 30}, {271, 30}, {-5, 10}};
    for (const Case& c : kCases) EXPECT_EQ(MinimumSide(c.row), c.side) << "row " << c.row;
}

// Both sides must reach the minimum, and reaching it exactly is enough. At row 200 the minimum is
// 22, so 22 x 22 scores 484 while 21 x 40 and 40 x 21 score 0 despite their larger areas.
TEST(RankBlobs, OneBlobAtTheBandEdges) {
    struct Case {
        int32_t row, width, height;
        int64_t score;
    } kCases[] = {
        {0, 9, 50, 0},      {0, 10, 10, 100},  {97, 10, 10, 100}, {98, 10, 10, 0},
        {98, 11, 11, 121},  {200, 21, 40, 0},  {200, 22, 22, 484}, {200, 40, 21, 0},
        {271, 30, 30, 900}, {271, 29, 30, 0},  {271, 30, 29, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " at row " << c.row);
        const ObjectRect box = Box(3, c.row, c.width, c.height);
        EXPECT_EQ(RankScore(box), c.score);
        const Ranked ranked = Rank({box});
        EXPECT_EQ(ranked.count, c.score > 0 ? 1 : 0);
        // These boxes are all within 120 x 127, so trimming has nothing to do and the record must
        // stay the same byte for byte, ranked or not.
        EXPECT_EQ(std::memcmp(&ranked.blobs[0], &box, sizeof box), 0);
    }
}

TEST(RankBlobs, NoBlobs) {
    for (int32_t count : {0, -1, INT32_MIN}) {
        // Every record would rank by its size, so a result of 0 can come only from the count.
        std::vector<ObjectRect> blobs(kBlobCapacity, Box(0, 0, 50, 50));
        BlobFilter filter;
        filter.blobCount = count;
        EXPECT_EQ(RankBlobs(filter, blobs.data()), 0);
        EXPECT_EQ(blobs[0].width, 50);
    }
}

// Rows are 0 (minimum side 10) unless stated; tags name the records.
TEST(RankBlobs, SelectionOrderWithSwaps) {
    struct Case {
        const char* name;
        std::vector<ObjectRect> input;
        int32_t count;
        std::vector<int32_t> order;  // tags of all records afterwards
    } kCases[] = {
        {"P 100, Q 0, R 400, S 200",
         {Box(0, 0, 10, 10, 'P'), Box(0, 0, 9, 10, 'Q'), Box(0, 0, 20, 20, 'R'), Box(0, 0, 20, 10, 'S')},
         3,
         {'R', 'S', 'P', 'Q'}},
        {"equal scores come out reversed by the swap",
         {Box(0, 0, 10, 10, 'P'), Box(0, 0, 10, 10, 'Q'), Box(0, 0, 20, 10, 'R')},
         3,
         {'R', 'Q', 'P'}},
        {"earliest of equal best scores is chosen",
         {Box(0, 0, 10, 10, 'A'), Box(0, 0, 20, 10, 'B'), Box(0, 0, 10, 20, 'C')},
         3,
         {'B', 'C', 'A'}},
        {"each record's minimum side comes from its own row",
         {Box(0, 200, 22, 22, 'A'), Box(0, 0, 20, 20, 'B'), Box(0, 250, 20, 30, 'C')},
         2,
         {'A', 'B', 'C'}},
        {"nothing reaches its minimum side",
         {Box(0, 0, 9, 300, 'A'), Box(0, 271, 29, 200, 'B')},
         0,
         {'A', 'B'}},
    };
    // In the first case R (400) swaps with P, giving R Q P S; then S (200) swaps with Q, giving R
    // S P Q. P (100) is already in place and Q scores 0, so the count is 3.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Ranked ranked = Rank(c.input);
        EXPECT_EQ(ranked.count, c.count);
        // The loop runs over all input records, not just the ranked ones, because the swaps also
        // decide where the rejected ones end up.
        for (size_t k = 0; k < c.order.size(); ++k) {
            EXPECT_EQ(ranked.blobs[k].pixelCount, c.order[k]) << "position " << k;
        }
    }
}

// Width is capped at 120 around the box's centre, with the halved excess rounded down: 200 moves x
// by 40, from 50 to 90, while 121 moves it by 0. Height is capped at 127 from the top, so y stays
// put.
TEST(RankBlobs, RankedBoxesAreTrimmed) {
    struct Case {
        ObjectRect input;
        int32_t x, y, width, height;
    } kCases[] = {
        {Box(50, 10, 200, 128), 90, 10, 120, 127},
        {Box(50, 10, 121, 20), 50, 10, 120, 20},
        {Box(50, 10, 122, 20), 51, 10, 120, 20},
        {Box(50, 10, 120, 20), 50, 10, 120, 20},
        {Box(5, 10, 20, 127), 5, 10, 20, 127},
        {Box(5, 10, 20, 200), 5, 10, 20, 127},
        {Box(0, 0, 255, 255), 67, 0, 120, 127},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.input.width << " x " << c.input.height);
        ObjectRect input = c.input;
        // Non-zero values show that trimming rewrites only the geometry and carries the other
        // fields along.
        input.spare[0] = 11;
        input.spare[1] = 12;
        const Ranked ranked = Rank({input});
        ASSERT_EQ(ranked.count, 1);
        const ObjectRect& out = ranked.blobs[0];
        EXPECT_EQ(out.x, c.x);
        EXPECT_EQ(out.y, c.y);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.spare[0], 11);
        EXPECT_EQ(out.spare[1], 12);
        EXPECT_EQ(out.pixelCount, input.pixelCount);
        EXPECT_EQ(out.fillRatio, input.fillRatio);
    }
}

// Trimming comes after the ranking (scores from the untrimmed sizes) and
// leaves the unranked records alone.
TEST(RankBlobs, TrimAfterRankingAndOnlyRanked) {
    // A is 9 high, below the minimum of 10, so it scores 0 and keeps its width of 200. C scores
    // 121 * 140 = 16940 against 2600 for B, and swaps places with A.
    const Ranked ranked = Rank({Box(0, 0, 200, 9, 'A'), Box(0, 0, 130, 20, 'B'), Box(0, 0, 121, 140, 'C')});
    ASSERT_EQ(ranked.count, 2);
    EXPECT_EQ(ranked.blobs[0].pixelCount, 'C');  // the largest box
    EXPECT_EQ(ranked.blobs[0].width, 120);
    EXPECT_EQ(ranked.blobs[0].height, 127);
    EXPECT_EQ(ranked.blobs[1].pixelCount, 'B');
    EXPECT_EQ(ranked.blobs[1].x, 5);
    EXPECT_EQ(ranked.blobs[1].width, 120);
    EXPECT_EQ(ranked.blobs[2].pixelCount, 'A');
    EXPECT_EQ(ranked.blobs[2].width, 200);
}

// A count beyond the records is clamped: nothing past the array is read.
TEST(RankBlobs, CountBeyondCapacity) {
    std::vector<ObjectRect> blobs(kBlobCapacity);
    // Widths cycle through 10 to 16 at row 0 with height 10, so every record qualifies and the
    // full capacity is returned.
    for (int32_t k = 0; k < kBlobCapacity; ++k) blobs[k] = Box(k, 0, 10 + k % 7, 10, k);
    BlobFilter filter;
    filter.blobCount = 5000;
    EXPECT_EQ(RankBlobs(filter, blobs.data()), kBlobCapacity);
    // With equal heights, width order is score order; equal widths recur every seven records,
    // hence GE rather than GT.
    for (int32_t k = 1; k < kBlobCapacity; ++k) EXPECT_GE(blobs[k - 1].width, blobs[k].width);
}

}  // namespace
}  // namespace upflow
