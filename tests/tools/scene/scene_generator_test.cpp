/*
 * Checks the synthetic frames that other tests use as known input. A SceneSpec and a frame index
 * go into RenderFrame, and the tests compare whole frames or count the pixels that differ. Where
 * objects or brightness are tested, noiseSigma is 0, so a difference can come only from what the
 * test put in the scene.
 */
#include "scene/scene_generator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace upflow::scene {
namespace {

using Frame = std::vector<uint8_t>;

// RenderFrame gets a bare pointer, so the buffer must already hold kFramePixels bytes.
Frame Render(const SceneSpec& plan, int32_t index) {
    Frame frame(kFramePixels);
    RenderFrame(plan, index, frame.data());
    return frame;
}

// The bytes are widened to int before subtracting, so the difference can go negative without
// wrapping. The threshold itself does not count: with 5, a pixel must differ by 6 or more. Both
// frames must have the same size.
int32_t CountChanged(const Frame& a, const Frame& b, int32_t threshold) {
    int32_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        n += std::abs(a[i] - b[i]) > threshold ? 1 : 0;
    }
    return n;
}

TEST(SceneGeneratorTest, FrameDependsOnlyOnSpecAndIndex) {
    SceneSpec plan;
    ASSERT_TRUE(BuiltinScene("demo", plan));
    const Frame first = Render(plan, 17);
    Render(plan, 3);  // no hidden state carried between calls
    EXPECT_EQ(Render(plan, 17), first);
    SceneSpec other = plan;
    other.seed = plan.seed + 1;
    EXPECT_NE(Render(other, 17), first);
}

TEST(SceneGeneratorTest, SensorNoiseRarelyCrossesTheMotionThreshold) {
    SceneSpec plan;
    ASSERT_TRUE(BuiltinScene("noise", plan));
    Frame previous = Render(plan, 0);
    int32_t over = 0;
    int32_t anyChange = 0;
    for (int32_t i = 1; i < 10; ++i) {
        const Frame next = Render(plan, i);
        over += CountChanged(previous, next, 5);
        anyChange += CountChanged(previous, next, 0);
        previous = next;
    }
    // Nine pairs of neighbouring frames are summed: on average over a quarter of the pixels must
    // change, and fewer than 50 per pair by more than 5.
    EXPECT_GT(anyChange, 9 * kFramePixels / 4);  // the noise is there
    EXPECT_LT(over, 9 * 50);                    // but a grey-level step over 5 is rare
}

TEST(SceneGeneratorTest, ObjectMovesWithItsTextureAtSubPixelSpeed) {
    SceneSpec plan;
    plan.noiseSigma = 0.0f;
    // A quarter has an exact binary form, so four steps add up to exactly -1 and frame 4 can be
    // compared without tolerance.
    plan.objects.push_back({.x = 100.0f, .y = 100.0f, .vx = 0.0f, .vy = -0.25f, .seed = 3});
    const Frame f0 = Render(plan, 0);
    const Frame f1 = Render(plan, 1);
    const Frame f4 = Render(plan, 4);
    // A quarter pixel already changes the picture inside the object...
    EXPECT_GT(CountChanged(f0, f1, 0), 200);
    // ...and four quarters are exactly one whole row up.
    int32_t mismatches = 0;
    // Row y of frame 0 must be row y - 1 of frame 4. The object's first and last rows, 100 and
    // 149, are left out.
    for (int32_t y = 101; y < 149; ++y) {
        for (int32_t x = 100; x < 130; ++x) {
            mismatches += f4[(y - 1) * kFrameWidth + x] != f0[y * kFrameWidth + x] ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // The background outside stays untouched.
    for (int32_t x = 0; x < kFrameWidth; ++x) {
        EXPECT_EQ(f0[10 * kFrameWidth + x], f1[10 * kFrameWidth + x]);
    }
}

TEST(SceneGeneratorTest, ObjectHasStrongTextureAndVisibleRange) {
    SceneSpec plan;
    plan.noiseSigma = 0.0f;
    // Both ends of the range are inclusive, so frames 1 and 4 are the nearest ones without the
    // object and must be equal.
    plan.objects.push_back({.x = 200.0f, .y = 100.0f, .seed = 9, .firstFrame = 2, .lastFrame = 3});
    const Frame before = Render(plan, 1);
    const Frame during = Render(plan, 2);
    const Frame after = Render(plan, 4);
    EXPECT_EQ(before, after);
    int32_t lo = 255, hi = 0;
    for (int32_t y = 100; y < 150; ++y) {
        for (int32_t x = 200; x < 230; ++x) {
            lo = std::min<int32_t>(lo, during[y * kFrameWidth + x]);
            hi = std::max<int32_t>(hi, during[y * kFrameWidth + x]);
        }
    }
    EXPECT_GT(hi - lo, 60);
    // The object covers 30 x 50 = 1500 pixels; two thirds of them must differ from the background
    // by more than 5.
    EXPECT_GT(CountChanged(before, during, 5), 1000);
}

TEST(SceneGeneratorTest, BrightnessStepsAddUpAndClamp) {
    SceneSpec plan;
    plan.noiseSigma = 0.0f;
    // Steps add up: frame 4 has 10 + 300 = 310, which takes even a black pixel past 255.
    plan.brightnessSteps = {{.frame = 2, .delta = 10}, {.frame = 4, .delta = 300}};
    const Frame f0 = Render(plan, 0);
    const Frame f2 = Render(plan, 2);
    const Frame f4 = Render(plan, 4);
    // The stride of 997 is no multiple of the row width, so the samples fall in different columns.
    for (size_t i = 0; i < f0.size(); i += 997) {
        EXPECT_EQ(f2[i], std::min(255, f0[i] + 10));
        EXPECT_EQ(f4[i], 255);
    }
}

TEST(SceneGeneratorTest, BuiltinNamesResolve) {
    for (std::string_view name : BuiltinSceneNames()) {
        SceneSpec plan;
        EXPECT_TRUE(BuiltinScene(name, plan)) << name;
        EXPECT_GT(plan.frameCount, 0) << name;
    }
    SceneSpec plan;
    EXPECT_FALSE(BuiltinScene("no-such-scene", plan));
}

TEST(SceneGeneratorTest, ObjectsFarOutsideTheFrameAreHarmless) {
    SceneSpec plan;
    plan.noiseSigma = 0.0f;
    const Frame empty = Render(plan, 0);
    // 1e30 is far beyond int32_t, so the position has to be limited before it becomes a pixel
    // index.
    plan.objects.push_back({.x = -1e30f, .y = 1e30f, .vx = 1e30f});
    // In a 480 x 272 frame this leaves a corner of 10 x 7 pixels to draw.
    plan.objects.push_back({.x = 470.0f, .y = 265.0f, .width = 100, .height = 100});
    plan.objects.push_back({.x = 10.0f, .y = 10.0f, .width = 0, .height = -5});
    const Frame frame = Render(plan, 7);
    EXPECT_GT(CountChanged(empty, frame, 0), 0);  // the corner object is drawn, clipped
}

}  // namespace
}  // namespace upflow::scene
