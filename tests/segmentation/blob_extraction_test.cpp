/*
 * Checks the mask scan and the flood fill beneath it. ExtractBlobs walks the mask for set pixels,
 * FillBlob clears the connected shape from each seed and measures it, and shapes within the
 * BlobFilter limits become records. The mask is consumed on the way, so the tests look at the
 * pixels left in it as well as at the records. Hand-made tables pin down the limits and the order,
 * large shapes load the fill queue, and random masks are compared with a separate labelling
 * written in this file. Queue capacity matters: it selects how the fill proceeds and, when too
 * small, splits a shape into several blobs.
 */
#include "segmentation/blob_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "segmentation/mask_plane.h"

namespace upflow {
namespace {

using testing::Plane;

// A frame-sized fill queue of the tests' own, as the pipeline has.
const FillQueue& Queue() {
    // Both objects are built on the first call and live until the program ends, so the queue's
    // pointer into entries stays valid. The vector must come first, because the queue takes its
    // address.
    static std::vector<QueuePosition> entries(kFillQueueCapacity);
    static const FillQueue queue{entries.data(), kFillQueueCapacity};
    return queue;
}

struct Rect {
    int32_t x, y, width, height;
};

struct Blob {
    int32_t x, y, width, height, pixelCount;
    float fillRatio;
};

// The ratio is compared exactly, which works because the expected values come from the same
// single-precision division of count by box area. The spare fields must read zero; in records that
// started out as 0xA5 bytes this shows that the scan wrote them.
void ExpectBlob(const ObjectRect& actual, const Blob& expected) {
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.pixelCount, expected.pixelCount);
    EXPECT_EQ(actual.fillRatio, expected.fillRatio);
    EXPECT_EQ(actual.spare[0], 0);
    EXPECT_EQ(actual.spare[1], 0);
}

// Records pre-filled with a pattern, so that a field the scan leaves alone shows.
std::vector<ObjectRect> StaleRecords() {
    std::vector<ObjectRect> blobs(kBlobCapacity);
    std::memset(blobs.data(), 0xA5, blobs.size() * sizeof(ObjectRect));
    return blobs;
}

// Shapes may touch or overlap in drawn and then count as one blob. Expected blobs are listed in
// the order the scan stores them, and leftInMask separates pixels never visited from blobs that
// were filled and then rejected, which leave nothing behind.
struct ScanCase {
    const char* name;
    std::vector<Rect> drawn;  // set rectangles in a 480 x 272 mask
    int32_t rowLimit;
    std::vector<Blob> expected;
    int32_t leftInMask;  // set pixels after the scan
};

// The rows run with the filter's default limits apart from rowLimit. The fill limit is strict: 20
// pixels in a 10 x 10 box give 0.2 and fail, 21 pass, and the 20 x 20 outline has only 76 / 400 =
// 0.19. With rowLimit 100, the blob at row 90 and 30 high is centred on 90 + 15 = 105 and
// rejected, yet its pixels are cleared; the one at row 80 is centred on 95 and kept. The 5 x 5
// block starting at row 100 is never reached, so its 25 pixels remain.
const ScanCase kScanCases[] = {
    {"empty mask", {}, 272, {}, 0},
    {"single pixel is too narrow", {{5, 5, 1, 1}}, 272, {}, 0},
    {"corner-touching pixels are two blobs", {{5, 5, 1, 1}, {6, 6, 1, 1}}, 272, {}, 0},
    {"L of three pixels", {{5, 5, 2, 1}, {5, 6, 1, 1}}, 272, {{5, 5, 2, 2, 3, 0.75f}}, 0},
    {"full 2x2 block has ratio 1", {{5, 5, 2, 2}}, 272, {{5, 5, 2, 2, 4, 1.0f}}, 0},
    {"255 wide is accepted", {{0, 10, 255, 2}}, 272, {{0, 10, 255, 2, 510, 1.0f}}, 0},
    {"256 wide is rejected", {{0, 10, 256, 2}}, 272, {}, 0},
    {"255 high is accepted", {{7, 0, 2, 255}}, 272, {{7, 0, 2, 255, 510, 1.0f}}, 0},
    {"256 high is rejected", {{7, 0, 2, 256}}, 272, {}, 0},
    {"20 of 100 equals minFill: rejected",
     {{10, 10, 10, 1}, {10, 11, 1, 9}, {11, 19, 1, 1}}, 272, {}, 0},
    {"21 of 100: accepted",
     {{10, 10, 10, 1}, {10, 11, 1, 9}, {11, 19, 1, 1}, {12, 19, 1, 1}},
     272,
     {{10, 10, 10, 10, 21, 21.0f / 100.0f}},
     0},
    {"outline of a 20x20 square, 76 pixels: rejected",
     {{30, 30, 20, 1}, {30, 49, 20, 1}, {30, 31, 1, 18}, {49, 31, 1, 18}}, 272, {}, 0},
    {"higher top row first",
     {{10, 50, 5, 5}, {100, 40, 5, 5}},
     272,
     {{100, 40, 5, 5, 25, 1.0f}, {10, 50, 5, 5, 25, 1.0f}},
     0},
    {"same top row: further left first",
     {{100, 40, 5, 5}, {10, 40, 5, 8}},
     272,
     {{10, 40, 5, 8, 40, 1.0f}, {100, 40, 5, 5, 25, 1.0f}},
     0},
    {"U joined below is one blob",
     {{10, 70, 2, 6}, {20, 70, 2, 6}, {10, 76, 12, 2}},
     272,
     {{10, 70, 12, 8, 48, 0.5f}},
     0},
    {"box from the leftmost column, not the seed's",
     {{20, 60, 5, 2}, {10, 62, 15, 2}},
     272,
     {{10, 60, 15, 4, 40, 40.0f / 60.0f}},
     0},
    {"rowLimit 100: filled past the limit, centre rows 95 and 105, a blob below stays",
     {{10, 90, 5, 30}, {50, 100, 5, 5}, {100, 80, 5, 30}},
     100,
     {{100, 80, 5, 30, 150, 1.0f}},
     25},
    {"rowLimit 0 scans nothing", {{5, 5, 3, 3}}, 0, {}, 9},
    {"rowLimit above the mask height scans every row",
     {{5, 260, 3, 12}},
     1000,
     {{5, 260, 3, 12, 36, 1.0f}},
     0},
};

TEST(ExtractBlobs, Scan) {
    for (const ScanCase& c : kScanCases) {
        SCOPED_TRACE(c.name);
        Plane mask(kFrameWidth, kFrameHeight);
        for (const Rect& r : c.drawn) mask.FillRect(r.x, r.y, r.width, r.height);
        BlobFilter filter;
        filter.rowLimit = c.rowLimit;
        // A stale negative count shows that the scan sets blobCount itself instead of adding to
        // what it finds.
        filter.blobCount = -7;
        std::vector<ObjectRect> blobs = StaleRecords();
        EXPECT_EQ(ExtractBlobs(mask.view, filter, blobs.data(), Queue()), 1);
        ASSERT_EQ(filter.blobCount, static_cast<int32_t>(c.expected.size()));
        for (size_t k = 0; k < c.expected.size(); ++k) ExpectBlob(blobs[k], c.expected[k]);
        // Nothing written past the stored records.
        std::vector<ObjectRect> untouched = StaleRecords();
        // The tail must still hold the stale pattern byte for byte, so a rejected blob may not
        // leave a half-written record behind the stored ones.
        EXPECT_EQ(std::memcmp(blobs.data() + c.expected.size(), untouched.data(),
                              (kBlobCapacity - c.expected.size()) * sizeof(ObjectRect)),
                  0);
        EXPECT_EQ(mask.CountSet(), c.leftInMask);
    }
}

// 2 x 2 blocks with one-pixel gaps: 160 x 90 = 14,400 accepted blobs. The
// first 1024 in scan order are stored, nothing beyond, and the rest of the mask
// is still consumed.
TEST(ExtractBlobs, MoreBlobsThanRecords) {
    Plane mask(kFrameWidth, kFrameHeight);
    for (int32_t y = 0; y + 2 <= kFrameHeight; y += 3) {
        for (int32_t x = 0; x + 2 <= kFrameWidth; x += 3) mask.FillRect(x, y, 2, 2);
    }
    BlobFilter filter;
    std::vector<ObjectRect> blobs = StaleRecords();  // exactly kBlobCapacity: ASan guards the end
    ExtractBlobs(mask.view, filter, blobs.data(), Queue());
    EXPECT_EQ(filter.blobCount, kBlobCapacity);
    for (int32_t k = 0; k < kBlobCapacity; ++k) {
        SCOPED_TRACE(k);
        // Each row of blocks holds 160, so the index gives the position: k = 161 is column 1 of
        // row 1, at (3, 3), and the last record, k = 1023, is column 63 of row 6, at (189, 18).
        ExpectBlob(blobs[k], {3 * (k % 160), 3 * (k / 160), 2, 2, 4, 1.0f});
    }
    EXPECT_EQ(mask.CountSet(), 0);
}

// The draw functions are captureless lambdas, which convert to a plain function pointer. The seed
// has to lie on the drawn shape for the whole of it to be filled.
struct FillCase {
    const char* name;
    void (*draw)(Plane&);
    int32_t seedX, seedY;
    Blob expected;
};

// Shapes that stress the fill queue: every pixel of the frame, a serpentine
// through the whole frame, and a comb whose 240 teeth advance side by side.
const FillCase kFillCases[] = {
    {"full frame from the corner", [](Plane& m) { m.FillRect(0, 0, kFrameWidth, kFrameHeight); }, 0, 0,
     {0, 0, kFrameWidth, kFrameHeight, kFramePixels, 1.0f}},
    {"full frame from the middle", [](Plane& m) { m.FillRect(0, 0, kFrameWidth, kFrameHeight); }, 240, 136,
     {0, 0, kFrameWidth, kFrameHeight, kFramePixels, 1.0f}},
    {"serpentine",
     [](Plane& m) {
         // The 136 even rows are full, and each of the 136 odd rows has a single pixel joining its
         // neighbours, at the right end for y = 1, the left for y = 3 and so on. That gives 136 *
         // 480 + 136 = 65416 pixels in one long path.
         for (int32_t y = 0; y < kFrameHeight; y += 2) m.FillRect(0, y, kFrameWidth, 1);
         for (int32_t y = 1; y < kFrameHeight; y += 2) m.FillRect((y / 2) % 2 == 0 ? kFrameWidth - 1 : 0, y, 1, 1);
     },
     0, 0, {0, 0, kFrameWidth, kFrameHeight, 136 * 480 + 136, 65416.0f / 130560.0f}},
    {"comb",
     [](Plane& m) {
         m.FillRect(0, 0, kFrameWidth, 1);
         // Teeth stand on even columns only, so they touch each other through the top row alone.
         // Each is 271 high, which gives 480 + 240 * 271 = 65520 pixels. The seed at column 479 is
         // the end of the back, with no tooth below it.
         for (int32_t x = 0; x < kFrameWidth; x += 2) m.FillRect(x, 1, 1, kFrameHeight - 1);
     },
     479, 0, {0, 0, kFrameWidth, kFrameHeight, 480 + 240 * 271, 65520.0f / 130560.0f}},
};

// FillBlob is called directly, so no filter applies: a box of 480 x 272 is reported here although
// the scan would reject anything wider or higher than 255 by default.
TEST(FillBlob, LargeShapes) {
    for (const FillCase& c : kFillCases) {
        SCOPED_TRACE(c.name);
        Plane mask(kFrameWidth, kFrameHeight);
        c.draw(mask);
        ObjectRect rect{};
        EXPECT_EQ(FillBlob(c.seedX, c.seedY, mask.view, rect, Queue()), 1);
        ExpectBlob(rect, c.expected);
        EXPECT_EQ(mask.CountSet(), 0);
    }
}

TEST(FillBlob, SeedIsTakenWhateverItsValue) {
    Plane mask = testing::PlaneFromArt({".....", ".#.#.", "....."});
    ObjectRect rect{};
    FillBlob(2, 1, mask.view, rect, Queue());  // the unset pixel between two set ones
    // The seed counts as a pixel and links its two neighbours: columns 1 to 3, three pixels in a 3
    // x 1 box.
    ExpectBlob(rect, {1, 1, 3, 1, 3, 1.0f});
    EXPECT_EQ(mask.CountSet(), 0);
}

TEST(FillBlob, SeedOutsideThePlaneFillsNothing) {
    // For a plane of 5 x 3 these are one step beyond each edge, plus the integer extremes, where
    // computing a neighbour's position before the range check would overflow.
    const std::pair<int32_t, int32_t> kSeeds[] = {{-1, 0}, {5, 0}, {0, -1}, {0, 3}, {INT32_MIN, INT32_MAX}};
    for (const auto& [x, y] : kSeeds) {
        Plane mask(5, 3, 5, 255);
        ObjectRect rect{};
        FillBlob(x, y, mask.view, rect, Queue());
        // The record keeps the seed's position with zero size, and the ratio is 0 and not the NaN
        // that 0 / 0 would give.
        ExpectBlob(rect, {x, y, 0, 0, 0, 0.0f});
        EXPECT_EQ(mask.CountSet(), 15);
    }
}

// An independent statement of the scan: depth-first labelling with a growing
// stack, then the acceptance test.
std::vector<ObjectRect> LabelBlobs(Plane& mask, const BlobFilter& filter) {
    const ImageU8& v = mask.view;
    std::vector<ObjectRect> out;
    std::vector<std::pair<int32_t, int32_t>> stack;
    // The limit bounds only the rows where a blob may start. The fill below is bounded by the
    // plane's own height and may run past it.
    const int32_t rows = std::min(filter.rowLimit, v.height);
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < v.width; ++x) {
            if (mask.At(x, y) == 0) continue;
            int32_t left = x, right = x, top = y, bottom = y, count = 0;
            // A pixel is cleared when it is pushed, not when it is popped. Otherwise two
            // neighbours could both push it and it would be counted twice.
            mask.At(x, y) = 0;
            stack.push_back({x, y});
            while (!stack.empty()) {
                const auto [cx, cy] = stack.back();
                stack.pop_back();
                ++count;
                left = std::min(left, cx);
                right = std::max(right, cx);
                top = std::min(top, cy);
                bottom = std::max(bottom, cy);
                const std::pair<int32_t, int32_t> next[] = {{cx - 1, cy}, {cx + 1, cy}, {cx, cy - 1}, {cx, cy + 1}};
                for (const auto& [nx, ny] : next) {
                    if (nx < 0 || ny < 0 || nx >= v.width || ny >= v.height || mask.At(nx, ny) == 0) continue;
                    mask.At(nx, ny) = 0;
                    stack.push_back({nx, ny});
                }
            }
            // Zeroing the whole record matters because the caller compares records with memcmp,
            // spare fields included.
            ObjectRect r{};
            r.x = left;
            r.y = top;
            r.width = right - left + 1;
            r.height = bottom - top + 1;
            r.pixelCount = count;
            r.fillRatio = static_cast<float>(count) / static_cast<float>(r.width * r.height);
            // Sizes are inclusive at both ends, fill limits are strict at both ends, and the
            // centre row uses integer halving: y = 90 with height 30 gives 105. The centre is held
            // against the raw rowLimit, not against the value cut to the plane's height.
            const bool accepted = r.width >= filter.minWidth && r.width <= filter.maxWidth &&
                                  r.height >= filter.minHeight && r.height <= filter.maxHeight &&
                                  r.y + r.height / 2 < filter.rowLimit && r.fillRatio > filter.minFill &&
                                  r.fillRatio < filter.maxFill;
            // Once the records are full, later blobs are still cleared from the mask but not kept,
            // as the scan does.
            if (accepted && out.size() < static_cast<size_t>(kBlobCapacity)) out.push_back(r);
        }
    }
    return out;
}

// Random masks of random sizes and random limits: same records, same count,
// same mask afterwards as the independent labelling, whether the fill goes
// by runs or pixel by pixel.
TEST(ExtractBlobs, RandomMasksMatchIndependentLabelling) {
    std::mt19937 random(99);
    for (int32_t round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const bool frame = round % 3 == 0;
        const int32_t width = frame ? kFrameWidth : 1 + static_cast<int32_t>(random() % 90);
        const int32_t height = frame ? kFrameHeight : 1 + static_cast<int32_t>(random() % 70);
        // Up to three extra bytes per row catch code that takes the width for the step.
        Plane mask(width, height, width + static_cast<int32_t>(random() % 4));
        const int32_t density = static_cast<int32_t>(random() % 80);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                // Set pixels take any value from 1 to 255, because the scan must treat every
                // nonzero byte as set.
                if (static_cast<int32_t>(random() % 100) < density) mask.At(x, y) = static_cast<uint8_t>(1 + random() % 255);
            }
        }
        for (int32_t k = static_cast<int32_t>(random() % 6); k > 0; --k) {
            const int32_t x = static_cast<int32_t>(random() % width);
            const int32_t y = static_cast<int32_t>(random() % height);
            // Solid rectangles, cut at the plane's edges, add large connected areas that sparse
            // noise rarely forms.
            mask.FillRect(x, y, std::min<int32_t>(width - x, 1 + random() % 40), std::min<int32_t>(height - y, 1 + random() % 40));
        }
        BlobFilter filter;
        // Odd rounds draw the limits at random, including ones that accept nothing, such as
        // minWidth 3 with maxWidth 2, and a rowLimit of 0 or up to 9 rows past the bottom. Even
        // rounds keep the defaults over the full height.
        if (round % 2 == 1) {
            filter.minWidth = static_cast<int32_t>(random() % 4);
            filter.minHeight = static_cast<int32_t>(random() % 4);
            filter.maxWidth = 2 + static_cast<int32_t>(random() % 60);
            filter.maxHeight = 2 + static_cast<int32_t>(random() % 60);
            filter.rowLimit = static_cast<int32_t>(random() % (height + 10));
            filter.minFill = static_cast<float>(random() % 100) / 100.0f;
            filter.maxFill = 0.5f + static_cast<float>(random() % 100) / 100.0f;
        } else {
            filter.rowLimit = height;
        }
        // Labelling consumes its mask, so it works on a copy; the original stays intact for the
        // two scans below.
        Plane expectedMask(mask);
        const std::vector<ObjectRect> expected = LabelBlobs(expectedMask, filter);
        // The frame-sized queue lets the fill go by runs; one entry short of
        // the plane's pixels it goes pixel by pixel (and still never runs out).
        std::vector<QueuePosition> entries(std::max(1, width * height - 1));
        // For a 1 x 1 plane the size is held at one entry, since a capacity of zero would leave no
        // room at all.
        const FillQueue pixelQueue{entries.data(), static_cast<uint32_t>(entries.size())};
        for (const FillQueue* queue : {&Queue(), &pixelQueue}) {
            SCOPED_TRACE(queue->capacity);
            Plane scanned(mask);
            std::vector<ObjectRect> blobs = StaleRecords();
            ExtractBlobs(scanned.view, filter, blobs.data(), *queue);
            ASSERT_EQ(filter.blobCount, static_cast<int32_t>(expected.size()));
            if (!expected.empty()) {
                EXPECT_EQ(std::memcmp(blobs.data(), expected.data(), expected.size() * sizeof(ObjectRect)), 0);
            }
            // Comparing the bytes and not just the count also catches a fill that cleared the
            // wrong pixels or wrote other values.
            EXPECT_EQ(scanned.bytes, expectedMask.bytes);
        }
    }
}

// A queue too small for a fill's front leaves the neighbours it cannot take
// set; the scan then finds them as blobs of their own. Nothing is lost or
// counted twice, and the mask ends empty. The comb's teeth hang from its
// back; with room for one waiting pixel, the fill along the back cannot queue
// them, so they become three blobs of their own.
TEST(FillBlob, FullQueueLeavesTheRestToTheScan) {
    // The teeth are one pixel wide, so the minimum sizes drop to 1 for them to be stored as blobs.
    // Any blob has a ratio above 0, so the strict minFill test passes too.
    BlobFilter everything;
    everything.minWidth = 1;
    everything.minHeight = 1;
    everything.minFill = 0.0f;
    struct Case {
        uint32_t capacity;
        int32_t blobs;
    } kCases[] = {{1, 4}, {kFillQueueCapacity, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.capacity);
        // The vector has exactly the stated capacity, so a write past the queue's end is out of
        // bounds and shows under the sanitizer.
        std::vector<QueuePosition> entries(c.capacity);
        const FillQueue queue{entries.data(), c.capacity};
        Plane mask(8, 6);
        mask.FillRect(1, 1, 6, 1);
        for (int32_t x : {1, 3, 5}) mask.FillRect(x, 2, 1, 3);
        std::vector<ObjectRect> blobs(kBlobCapacity);
        ExtractBlobs(mask.view, everything, blobs.data(), queue);
        ASSERT_EQ(everything.blobCount, c.blobs);
        int32_t pixels = 0;
        for (int32_t i = 0; i < everything.blobCount; ++i) pixels += blobs[i].pixelCount;
        // The back has 6 pixels and the three teeth 3 each, 15 in all. The sum must be the same
        // whether they come out as one blob or four.
        EXPECT_EQ(pixels, 15);
        EXPECT_EQ(mask.CountSet(), 0);
    }
}

}  // namespace
}  // namespace upflow
