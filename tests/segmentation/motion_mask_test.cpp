#include "segmentation/motion_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernel_dispatch.h"
#include "segmentation/mask_plane.h"

namespace upflow {
namespace {

using testing::ArtOf;
using testing::Plane;
using testing::PlaneFromArt;

// Each pair is placed in every column of a 9-wide row in turn, so it passes
// through all four byte lanes of a word and through the one-by-one tail.
TEST(DifferenceMask, ThresholdInEveryLane) {
    struct Case {
        uint8_t previous;
        uint8_t current;
        uint8_t expected;
    } kCases[] = {
        {100, 105, 0},   {100, 106, 255}, {106, 100, 255}, {105, 100, 0}, {0, 5, 0},
        {0, 6, 255},     {6, 0, 255},     {0, 255, 255},   {255, 0, 255}, {250, 255, 0},
        {255, 249, 255}, {77, 77, 0},     {128, 122, 255}, {122, 127, 0},
    };
    for (const Case& c : kCases) {
        for (int32_t column = 0; column < 9; ++column) {
            Plane previous(9, 1, 9, 40);
            Plane current(9, 1, 9, 40);
            Plane mask(9, 1, 9, 0x5A);
            previous.At(column, 0) = c.previous;
            current.At(column, 0) = c.current;
            DifferenceMask(previous.view, current.view, mask.view);
            for (int32_t x = 0; x < 9; ++x) {
                EXPECT_EQ(mask.At(x, 0), x == column ? c.expected : 0)
                    << int{c.previous} << " -> " << int{c.current} << " at column " << column
                    << ", reading column " << x;
            }
        }
    }
}

// Width 7 with rows 12 apart: the last 7 % 4 columns are compared by the same
// rule, nothing past the width is written, and each plane uses its own step.
TEST(DifferenceMask, TailColumnsAndOwnSteps) {
    std::mt19937 random(7);
    Plane previous(7, 5, 9);
    Plane current(7, 5, 11);
    Plane mask(7, 5, 12, 0x5A);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 7; ++x) {
            previous.At(x, y) = static_cast<uint8_t>(random());
            current.At(x, y) = static_cast<uint8_t>(previous.At(x, y) + (random() % 15) - 7);
        }
    }
    mask.view.width = 3;  // the size comes from current
    mask.view.height = 2;
    DifferenceMask(previous.view, current.view, mask.view);
    EXPECT_EQ(mask.view.width, 7);
    EXPECT_EQ(mask.view.height, 5);
    EXPECT_EQ(mask.view.step, 12);
    EXPECT_EQ(mask.view.data, mask.bytes.data());
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 7; ++x) {
            const int32_t d = std::abs(previous.At(x, y) - current.At(x, y));
            EXPECT_EQ(mask.At(x, y), d > 5 ? 255 : 0) << x << "," << y;
        }
    }
    EXPECT_TRUE(mask.PaddingIntact());
}

struct ShapeCase {
    const char* name;
    std::initializer_list<const char*> source;
    std::initializer_list<const char*> majority;
    std::initializer_list<const char*> dilated;  // dilation of the majority result
};

// Planes 9 wide (two words and a tail column) and 7 high.
const ShapeCase kShapes[] = {
    {"single pixel",
     {".........", ".........", ".........", "....#....", ".........", ".........", "........."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."}},
    {"run of three",
     {".........", ".........", ".........", "...###...", ".........", ".........", "........."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."}},
    {"interior 2x2",
     {".........", ".........", "...##....", "...##....", ".........", ".........", "........."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."}},
    {"interior 3x3 becomes a plus, then 21 pixels",
     {".........", ".........", "...###...", "...###...", "...###...", ".........", "........."},
     {".........", ".........", "....#....", "...###...", "....#....", ".........", "........."},
     {".........", "...###...", "..#####..", "..#####..", "..#####..", "...###...", "........."}},
    {"three pixels in the top-left corner",
     {"##.......", "#........", ".........", ".........", ".........", ".........", "........."},
     {"#........", ".........", ".........", ".........", ".........", ".........", "........."},
     {"##.......", "##.......", ".........", ".........", ".........", ".........", "........."}},
    {"three pixels in the bottom-right corner",
     {".........", ".........", ".........", ".........", ".........", "........#", ".......##"},
     {".........", ".........", ".........", ".........", ".........", ".........", "........#"},
     {".........", ".........", ".........", ".........", ".........", ".......##", ".......##"}},
    {"2x2 on the top border",
     {"...##....", "...##....", ".........", ".........", ".........", ".........", "........."},
     {"...##....", ".........", ".........", ".........", ".........", ".........", "........."},
     {"..####...", "..####...", ".........", ".........", ".........", ".........", "........."}},
    {"2x2 on the left border",
     {".........", ".........", "##.......", "##.......", ".........", ".........", "........."},
     {".........", ".........", "#........", "#........", ".........", ".........", "........."},
     {".........", "##.......", "##.......", "##.......", "##.......", ".........", "........."}},
    {"one-pixel hole is filled",
     {".........", "..#####..", "..#####..", "..##.##..", "..#####..", "..#####..", "........."},
     {".........", "...###...", "..#####..", "..#####..", "..#####..", "...###...", "........."},
     {"..#####..", ".#######.", ".#######.", ".#######.", ".#######.", ".#######.", "..#####.."}},
    {"one-pixel line vanishes",
     {"....#....", "....#....", "....#....", "....#....", "....#....", "....#....", "....#...."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."},
     {".........", ".........", ".........", ".........", ".........", ".........", "........."}},
    {"full mask stays full",
     {"#########", "#########", "#########", "#########", "#########", "#########", "#########"},
     {"#########", "#########", "#########", "#########", "#########", "#########", "#########"},
     {"#########", "#########", "#########", "#########", "#########", "#########", "#########"}},
};

TEST(MaskFilters, Shapes) {
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        Plane source = PlaneFromArt(c.source);
        Plane filtered(9, 7, 9, 0x5A);
        Plane dilated(9, 7, 9, 0x5A);
        filtered.view.width = dilated.view.width = 1;  // the size comes from the source
        filtered.view.height = dilated.view.height = 1;
        EXPECT_EQ(MajorityFilter3x3(source.view, filtered.view), 1);
        EXPECT_EQ(filtered.view.width, 9);
        EXPECT_EQ(filtered.view.height, 7);
        EXPECT_EQ(ArtOf(filtered.view), ArtOf(c.majority));
        EXPECT_EQ(Dilate3x3(filtered.view, dilated.view), 1);
        EXPECT_EQ(dilated.view.width, 9);
        EXPECT_EQ(dilated.view.height, 7);
        EXPECT_EQ(ArtOf(dilated.view), ArtOf(c.dilated));
    }
}

// The majority filter counts any non-zero byte and writes 255; the dilation
// writes the OR of the byte values.
TEST(MaskFilters, AnyNonZeroByteIsSet) {
    Plane source(8, 5);
    const uint8_t values[3][3] = {{1, 2, 4}, {8, 16, 32}, {64, 128, 3}};
    for (int32_t v = 0; v < 3; ++v) {
        for (int32_t u = 0; u < 3; ++u) source.At(2 + u, 1 + v) = values[v][u];
    }
    Plane filtered(8, 5);
    MajorityFilter3x3(source.view, filtered.view);
    EXPECT_EQ(ArtOf(filtered.view), ArtOf({"........", "...#....", "..###...", "...#....", "........"}));

    Plane sparse(8, 3);
    sparse.At(3, 1) = 0x01;
    sparse.At(4, 1) = 0x10;
    Plane grown(8, 3);
    Dilate3x3(sparse.view, grown.view);
    for (int32_t y = 0; y < 3; ++y) {
        const uint8_t expected[8] = {0, 0, 0x01, 0x11, 0x11, 0x10, 0, 0};
        for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(grown.At(x, y), expected[x]) << x << "," << y;
    }
}

// The plainest statement of the three steps, pixel by pixel over the clipped
// window, for the stages to be checked against whatever kernels they run.
void DifferenceByPixel(Plane& previous, Plane& current, Plane& out) {
    for (int32_t y = 0; y < current.view.height; ++y) {
        for (int32_t x = 0; x < current.view.width; ++x) {
            const int32_t d = std::abs(previous.At(x, y) - current.At(x, y));
            out.At(x, y) = d > kMotionThreshold ? 255 : 0;
        }
    }
}

template <bool kMajority>
void WindowByPixel(Plane& src, Plane& out) {
    for (int32_t y = 0; y < src.view.height; ++y) {
        for (int32_t x = 0; x < src.view.width; ++x) {
            int32_t set = 0;
            int32_t pixels = 0;
            uint8_t bits = 0;
            for (int32_t v = y - 1; v <= y + 1; ++v) {
                for (int32_t u = x - 1; u <= x + 1; ++u) {
                    if (v < 0 || v >= src.view.height || u < 0 || u >= src.view.width) continue;
                    ++pixels;
                    set += src.At(u, v) != 0;
                    bits |= src.At(u, v);
                }
            }
            out.At(x, y) = kMajority ? (set > pixels / 2 ? 255 : 0) : bits;
        }
    }
}

// Random sources of many sizes, rows padded past the width, through every
// kernel set the machine runs: the stages must give the pixel-by-pixel bytes
// and write nothing past the width of a row. (The row kernels themselves are
// compared bit for bit in tests/kernels/kernel_exactness_test.cpp.)
TEST(MaskFilters, EveryKernelSetFollowsTheClippedWindowRule) {
    for (KernelSet set : {KernelSet::kReference, KernelSet::kSse2, KernelSet::kAvx2, KernelSet::kNeon}) {
        const ScopedKernelSet use(set);
        if (!use.Taken()) continue;
        SCOPED_TRACE(KernelSetName(set));
        std::mt19937 random(2024);
        const int32_t kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 31, 64, 479, 480, 1021, 1023, 1024, 1030};
        const int32_t kHeights[] = {1, 2, 3, 4, 7, 40};
        const int32_t kDensities[] = {5, 50, 95};  // percent of set pixels
        for (int32_t width : kWidths) {
            for (int32_t height : kHeights) {
                for (int32_t density : kDensities) {
                    SCOPED_TRACE(::testing::Message() << width << " x " << height << ", " << density << "%");
                    const int32_t step = width + static_cast<int32_t>(random() % 6);
                    Plane source(width, height, step);
                    Plane previous(width, height, step + 1);
                    Plane current(width, height, step + 2);
                    for (int32_t y = 0; y < height; ++y) {
                        for (int32_t x = 0; x < width; ++x) {
                            const bool on = static_cast<int32_t>(random() % 100) < density;
                            // Mostly 255, sometimes another non-zero value.
                            const uint8_t value =
                                random() % 4 == 0 ? static_cast<uint8_t>(1 + random() % 255) : 255;
                            source.At(x, y) = on ? value : 0;
                            previous.At(x, y) = static_cast<uint8_t>(random());
                            const int32_t jitter = on ? static_cast<int32_t>(random() % 17) - 8 : 0;
                            current.At(x, y) =
                                static_cast<uint8_t>(std::clamp(previous.At(x, y) + jitter, 0, 255));
                        }
                    }
                    Plane stage(width, height, step, 0x5A);
                    Plane expected(width, height, step, 0x5A);

                    MajorityFilter3x3(source.view, stage.view);
                    WindowByPixel<true>(source, expected);
                    EXPECT_EQ(stage.bytes, expected.bytes) << "majority";

                    Dilate3x3(source.view, stage.view);
                    WindowByPixel<false>(source, expected);
                    EXPECT_EQ(stage.bytes, expected.bytes) << "dilation";

                    DifferenceMask(previous.view, current.view, stage.view);
                    DifferenceByPixel(previous, current, expected);
                    EXPECT_EQ(stage.bytes, expected.bytes) << "difference";
                    EXPECT_TRUE(stage.PaddingIntact());
                }
            }
        }
    }
}

// Planes wider than the references' work row are filtered by the same rule;
// empty planes write nothing.
TEST(MaskFilters, PlanesOutsideTheWorkRow) {
    for (int32_t width : {1025, 1500}) {
        SCOPED_TRACE(width);
        Plane source(width, 7);
        source.FillRect(width - 100, 2, 3, 3);
        Plane filtered(width, 7);
        Plane dilated(width, 7);
        MajorityFilter3x3(source.view, filtered.view);
        Dilate3x3(filtered.view, dilated.view);
        EXPECT_EQ(filtered.view.width, width);
        EXPECT_EQ(filtered.CountSet(), 5);
        EXPECT_EQ(filtered.At(width - 99, 3), 255);
        EXPECT_EQ(dilated.CountSet(), 21);
        EXPECT_EQ(dilated.At(width - 101, 3), 255);
        EXPECT_EQ(dilated.At(width - 101, 1), 0);
    }
    struct Case {
        int32_t width;
        int32_t height;
    } kEmpty[] = {{0, 5}, {5, 0}, {-3, 4}, {4, -2}};
    for (const Case& c : kEmpty) {
        Plane untouched(4, 4, 4, 0x5A);
        const std::vector<uint8_t> before = untouched.bytes;
        const ImageU8 source{c.width, c.height, 4, untouched.bytes.data()};
        ImageU8 destination = untouched.view;
        MajorityFilter3x3(source, destination);
        EXPECT_EQ(destination.width, c.width);
        EXPECT_EQ(destination.height, c.height);
        Dilate3x3(source, destination);
        EXPECT_EQ(untouched.bytes, before);
    }
}

// The stage as the driver calls it, on full frames.
class BuildMotionMaskTest : public ::testing::Test {
protected:
    Plane first{kFrameWidth, kFrameHeight, kFrameWidth, 30};
    Plane previous{kFrameWidth, kFrameHeight, kFrameWidth, 0};
    Plane mask{kFrameWidth, kFrameHeight, kFrameWidth, 0xAB};
    Plane scratchPlane{kFrameWidth, kFrameHeight, kFrameWidth, 0};
    MotionMaskState state{scratchPlane.view, false};  // as the pipeline starts
};

TEST_F(BuildMotionMaskTest, FirstCallOnlyClearsTheMask) {
    first.FillRect(100, 100, 50, 50, 200);  // plenty that differs from `previous`
    BuildMotionMask(first.view, previous.view, mask.view, state);
    EXPECT_EQ(mask.CountSet(), 0);
    EXPECT_EQ(mask.view.width, kFrameWidth);
    EXPECT_EQ(mask.view.height, kFrameHeight);
    EXPECT_TRUE(state.seenFrame);
    EXPECT_EQ(scratchPlane.CountSet(), 0) << "the first frame does not filter";

    // From the second call on the frame is differenced, filtered and grown
    // through the scratch plane.
    BuildMotionMask(first.view, previous.view, mask.view, state);
    EXPECT_EQ(state.scratch.data, scratchPlane.bytes.data());
    EXPECT_GT(scratchPlane.CountSet(), 0);
    EXPECT_GT(mask.CountSet(), 0);
}

TEST_F(BuildMotionMaskTest, SecondFrameIsDifferencedFilteredAndGrown) {
    BuildMotionMask(first.view, previous.view, mask.view, state);
    std::memcpy(previous.bytes.data(), first.bytes.data(), previous.bytes.size());

    // Identical frames: nothing moved.
    BuildMotionMask(first.view, previous.view, mask.view, state);
    EXPECT_EQ(mask.CountSet(), 0);

    // A textured 20 x 20 square appears: the majority filter takes its four
    // corners, the dilation grows it to 22 x 22 without corners.
    Plane second(first);
    for (int32_t y = 100; y < 120; ++y) {
        for (int32_t x = 200; x < 220; ++x) second.At(x, y) = static_cast<uint8_t>(60 + (x * 7 + y * 13) % 150);
    }
    second.At(10, 10) = 255;  // an isolated change vanishes
    BuildMotionMask(second.view, previous.view, mask.view, state);
    EXPECT_EQ(mask.CountSet(), 22 * 22 - 4);
    for (int32_t y = 99; y < 121; ++y) {
        for (int32_t x = 199; x < 221; ++x) {
            const bool corner = (x == 199 || x == 220) && (y == 99 || y == 120);
            EXPECT_EQ(mask.At(x, y), corner ? 0 : 255) << x << "," << y;
        }
    }
}

// The stage skips rows that can only come out empty. Frames whose changes lie
// in a few bands (at the plane's edges, single rows that the majority filter
// removes, blocks it keeps), one after the other so that the scratch plane
// holds rows of the frame before next to the rows it keeps now (rows 100-111,
// then 112-115): the mask must be the three steps' bytes.
TEST_F(BuildMotionMaskTest, SkippingEmptyRowsChangesNoByte) {
    struct Band {
        int32_t top;
        int32_t rows;
        int32_t density;  // percent of changed pixels
    };
    const std::vector<std::vector<Band>> kFrames = {
        {{0, 2, 60}, {100, 12, 50}, {270, 2, 60}},
        {{1, 1, 90}, {50, 1, 100}, {112, 4, 95}, {271, 1, 100}},
        {{30, 40, 10}, {140, 1, 100}, {200, 5, 95}},
        {},
    };
    for (KernelSet set : {KernelSet::kReference, KernelSet::kSse2, KernelSet::kAvx2, KernelSet::kNeon}) {
        const ScopedKernelSet use(set);
        if (!use.Taken()) continue;
        SCOPED_TRACE(KernelSetName(set));
        std::mt19937 random(11);
        BuildMotionMask(first.view, previous.view, mask.view, state);  // the first frame
        for (size_t f = 0; f < kFrames.size(); ++f) {
            SCOPED_TRACE(f);
            Plane current(first);
            for (const Band& band : kFrames[f]) {
                for (int32_t y = band.top; y < band.top + band.rows; ++y) {
                    for (int32_t x = 0; x < kFrameWidth; ++x) {
                        if (static_cast<int32_t>(random() % 100) < band.density) current.At(x, y) = 200;
                    }
                }
            }
            Plane expected(kFrameWidth, kFrameHeight, kFrameWidth);
            Plane between(kFrameWidth, kFrameHeight, kFrameWidth);
            DifferenceMask(first.view, current.view, expected.view);
            MajorityFilter3x3(expected.view, between.view);
            Dilate3x3(between.view, expected.view);
            BuildMotionMask(current.view, first.view, mask.view, state);
            EXPECT_EQ(mask.bytes, expected.bytes);
        }
        state.seenFrame = false;
    }
}

}  // namespace
}  // namespace upflow
