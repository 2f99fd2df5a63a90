// The level-0 expansions kept in frame coordinates give every region the bits
// of its own expansion, whatever the regions before it held; the two images
// take the records by turns from frame to frame; and the tiles that hold them
// are taken again, so that boxes sweeping the frame touch no more of the pool
// than two frames' boxes cover.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flow/expansion_reuse.h"
#include "flow/flow_test_images.h"
#include "flow/gaussian_blur.h"
#include "flow/polynomial_expansion.h"

namespace upflow {
namespace {

using flow_test::BlurScratch;

// A region of the frame smoothed as level 0 does it, into `blurred`.
void SmoothRegion(const std::vector<uint8_t>& frame, int32_t x, int32_t y, int32_t w, int32_t h,
                  ImageF32& blurred) {
    const ImageU8 plane{kFrameWidth, kFrameHeight, kFrameWidth, const_cast<uint8_t*>(frame.data())};
    GaussianBlur(Region(plane, x, y, w, h), blurred, 3, 3, 0.0f, 0.0f, BlurScratch());
}

struct Planes {
    std::vector<float> blurred = std::vector<float>(kFramePixels);
    std::vector<float> plain = std::vector<float>(kFramePixels * kExpansionFields);
    std::vector<float> reused = std::vector<float>(kFramePixels * kExpansionFields);
    ImageF32 blurredView{0, 0, kFrameWidth, blurred.data()};
    ImageF32 plainView{0, 0, kFrameWidth * kExpansionFields, plain.data()};
    ImageF32 reusedView{0, 0, kFrameWidth * kExpansionFields, reused.data()};
};

// Whether the two expansions of a w x h region hold the same bits.
bool SameRows(const Planes& p, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const float* plain = p.plainView.data + static_cast<ptrdiff_t>(y) * p.plainView.step;
        const float* reused = p.reusedView.data + static_cast<ptrdiff_t>(y) * p.reusedView.step;
        if (std::memcmp(plain, reused, sizeof(float) * kExpansionFields * w) != 0) return false;
    }
    return true;
}

// Regions at every offset 0 .. 15 from an anchor, in both directions, one
// after the other on the same kept plane: each overlaps many that came before
// at another alignment, and must still get its own expansion exactly.
TEST(ExpansionReuse, RegionsAtEveryOffsetGetTheirOwnExpansion) {
    const flow_test::FramePair frames = flow_test::MakeShiftedFrames(0.0, 0.0);
    ExpansionReuse reuse;
    InitExpansionReuse(reuse);
    BeginReuseFrame(reuse);
    FrameExpansions& held = ExpansionsOf(reuse, false);
    Planes p;
    struct Size {
        int32_t w, h;
    } const kSizes[] = {{30, 26}, {13, 13}, {12, 40}};  // 13: one interior pixel; 12: none
    int64_t border = 0;
    int64_t interior = 0;
    int64_t expanded = 0;
    for (const Size& size : kSizes) {
        for (int32_t dy = 0; dy < 16; ++dy) {
            for (int32_t dx = 0; dx < 16; ++dx) {
                const int32_t x = 200 + dx;
                const int32_t y = 100 + dy;
                SmoothRegion(frames.previous, x, y, size.w, size.h, p.blurredView);
                PolynomialExpansion(p.blurredView, p.plainView);
                expanded += ExpandReusing(p.blurredView, p.reusedView, reuse, held, x, y);
                const int32_t inside = size.w > 2 * kReuseMargin && size.h > 2 * kReuseMargin
                                           ? (size.w - 2 * kReuseMargin) * (size.h - 2 * kReuseMargin)
                                           : 0;
                interior += inside;
                border += size.w * size.h - inside;
                ASSERT_EQ(p.reusedView.width, size.w);
                ASSERT_EQ(p.reusedView.height, size.h);
                ASSERT_TRUE(SameRows(p, size.w, size.h))
                    << size.w << " x " << size.h << " at offset " << dx << ", " << dy;
            }
        }
    }
    // The border bands are always expanded; most interiors came from the plane.
    EXPECT_GE(expanded, border);
    EXPECT_LT(expanded, border + interior / 4);
}

// Frame f's current image is frame f + 1's previous one; a record that holds an
// older frame is emptied when it is taken again.
TEST(ExpansionReuse, ImagesTakeThePlanesByTurns) {
    const flow_test::FramePair frames = flow_test::MakeShiftedFrames(0.0, 0.0);
    ExpansionReuse reuse;
    InitExpansionReuse(reuse);
    Planes p;
    constexpr int32_t kX = 50, kY = 40, kW = 40, kH = 30;
    const int32_t all = kW * kH;
    const int32_t border = all - (kW - 2 * kReuseMargin) * (kH - 2 * kReuseMargin);
    auto expand = [&](bool previousImage) {
        SmoothRegion(frames.previous, kX, kY, kW, kH, p.blurredView);
        PolynomialExpansion(p.blurredView, p.plainView);
        const int32_t n = ExpandReusing(p.blurredView, p.reusedView, reuse, ExpansionsOf(reuse, previousImage), kX, kY);
        EXPECT_TRUE(SameRows(p, kW, kH));
        return n;
    };
    BeginReuseFrame(reuse);
    EXPECT_EQ(expand(false), all);     // frame 1's current image: nothing held yet
    EXPECT_EQ(expand(false), border);  // the same box again in the frame
    BeginReuseFrame(reuse);
    EXPECT_EQ(expand(true), border);   // frame 2's previous image is frame 1's current one
    EXPECT_EQ(expand(false), all);     // its current image starts empty
    BeginReuseFrame(reuse);
    BeginReuseFrame(reuse);
    EXPECT_EQ(expand(true), all);      // frame 4's previous image: frame 3 kept nothing
    InitExpansionReuse(reuse);
    BeginReuseFrame(reuse);
    EXPECT_EQ(expand(true), all);      // a restart holds nothing
}

// Boxes that sweep the whole frame over many frames, at every alignment to
// the tiles, each checked against its own expansion: the pool's tiles ever
// taken stay what the boxes of two frames cover (the current image's and the
// previous one's), not the frame's.
TEST(ExpansionReuse, BoxesSweepingTheFrameTakeTheSameTilesAgain) {
    const flow_test::FramePair frames = flow_test::MakeShiftedFrames(0.0, 0.0);
    ExpansionReuse reuse;
    InitExpansionReuse(reuse);
    Planes p;
    struct Box {
        int32_t x, y, w, h, dx, dy;  // at frame 1, and the step per frame
    } const kBoxes[] = {{0, 0, 70, 50, 11, 5}, {400, 200, 45, 60, -9, -4}, {200, 10, 100, 30, 3, 7}};
    constexpr int32_t kFrames = 36;
    // The tiles one box's interior can touch, for each image.
    auto tilesOf = [](const Box& b) {
        const int32_t w = b.w - 2 * kReuseMargin;
        const int32_t h = b.h - 2 * kReuseMargin;
        return (w / kReuseTileWidth + 2) * (h / kReuseTileHeight + 2);
    };
    int32_t bound = 0;
    for (const Box& b : kBoxes) bound += 2 * tilesOf(b);
    int64_t copied = 0;
    for (int32_t f = 0; f < kFrames; ++f) {
        BeginReuseFrame(reuse);
        for (const Box& b : kBoxes) {
            // Back and forth across the frame.
            const int32_t spanX = kFrameWidth - b.w;
            const int32_t spanY = kFrameHeight - b.h;
            int32_t x = ((b.x + b.dx * f) % (2 * spanX) + 2 * spanX) % (2 * spanX);
            int32_t y = ((b.y + b.dy * f) % (2 * spanY) + 2 * spanY) % (2 * spanY);
            if (x > spanX) x = 2 * spanX - x;
            if (y > spanY) y = 2 * spanY - y;
            for (const bool previousImage : {true, false}) {
                // One picture throughout: frame f's current image is frame
                // f + 1's previous one.
                SmoothRegion(frames.previous, x, y, b.w, b.h, p.blurredView);
                PolynomialExpansion(p.blurredView, p.plainView);
                const int32_t n =
                    ExpandReusing(p.blurredView, p.reusedView, reuse, ExpansionsOf(reuse, previousImage), x, y);
                copied += b.w * b.h - n;
                ASSERT_TRUE(SameRows(p, b.w, b.h)) << "frame " << f << " box at " << x << ", " << y;
            }
        }
    }
    EXPECT_GT(copied, 0);
    EXPECT_LE(ReusePoolTilesTaken(reuse), bound);
    EXPECT_LT(bound, kReuseTilesPerImage / 3);  // the bound says something
}

}  // namespace
}  // namespace upflow
