#include "flow/flow_pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "flow/flow_update.h"
#include "flow/gaussian_blur.h"
#include "flow/polynomial_expansion.h"
#include "flow/resampling.h"

#include "flow_test_images.h"

namespace upflow {
namespace {

using flow_test::FirstDifference;
using flow_test::FloatPlane;
using flow_test::FlowFrame;
using flow_test::FramePair;
using flow_test::MakeShiftedFrames;

// The work planes every test shares, set up once as the pipeline does.
FlowWorkPlanes& SharedPlanes() {
    static FlowWorkPlanes planes = [] {
        FlowWorkPlanes p{};
        InitFlowWorkBuffers(p);
        return p;
    }();
    return planes;
}

TEST(FlowPyramid, LevelChoiceAndLevelSizes) {
    struct Level {
        int32_t width, height, kernelSize;
        float sigma;
    };
    struct Case {
        int32_t w, h;
        int32_t top;
        std::vector<Level> levels;  // from the top level down to level 0
    } kCases[] = {
        {40, 40, 0, {{40, 40, 3, 0.0f}}},
        {63, 120, 0, {{63, 120, 3, 0.0f}}},  // 63 * 0.5 = 31.5 < 32
        {64, 64, 1, {{32, 32, 3, 0.5f}, {64, 64, 3, 0.0f}}},
        {120, 127, 1, {{60, 64, 3, 0.5f}, {120, 127, 3, 0.0f}}},  // 120 * 0.25 = 30 < 32
        {101, 64, 1, {{51, 32, 3, 0.5f}, {101, 64, 3, 0.0f}}},
        {256, 256, 3, {{32, 32, 19, 3.5f}, {64, 64, 9, 1.5f}, {128, 128, 3, 0.5f}, {256, 256, 3, 0.0f}}},
        {480, 272, 3, {{60, 34, 19, 3.5f}, {120, 68, 9, 1.5f}, {240, 136, 3, 0.5f}, {480, 272, 3, 0.0f}}},
        {10, 10, 0, {{10, 10, 3, 0.0f}}},
    };
    for (const Case& c : kCases) {
        const int32_t top = PyramidTopLevel(c.w, c.h);
        ASSERT_EQ(top, c.top) << c.w << "x" << c.h;
        ASSERT_EQ(c.levels.size(), static_cast<size_t>(top + 1));
        for (int32_t i = top; i >= 0; --i) {
            const PyramidLevel level = PyramidLevelOf(i, c.w, c.h);
            const Level& e = c.levels[top - i];
            EXPECT_EQ(level.width, e.width) << c.w << "x" << c.h << " level " << i;
            EXPECT_EQ(level.height, e.height) << c.w << "x" << c.h << " level " << i;
            EXPECT_EQ(level.kernelSize, e.kernelSize) << c.w << "x" << c.h << " level " << i;
            EXPECT_EQ(level.sigma, e.sigma) << c.w << "x" << c.h << " level " << i;
        }
    }
}

struct RegionCase {
    int32_t x, y, w, h;
};

// Flow of one region of a frame pair into a cleared frame-sized field.
void ComputeRegion(FramePair& frames, FlowFrame& field, const RegionCase& r) {
    ImageF32 flow = field.RegionAt(r.x, r.y, r.w, r.h);
    ComputeFlowPyramid(frames.PreviousRegion(r.x, r.y, r.w, r.h), frames.CurrentRegion(r.x, r.y, r.w, r.h), flow, SharedPlanes());
}

double MeanEndpointError(FlowFrame& field, const RegionCase& r, int32_t margin, double dx, double dy) {
    double sum = 0.0;
    int32_t count = 0;
    const ImageF32 flow = field.RegionAt(r.x, r.y, r.w, r.h);
    for (int32_t y = margin; y < r.h - margin; ++y) {
        for (int32_t x = margin; x < r.w - margin; ++x) {
            const float* f = flow.data + y * flow.step + 2 * x;
            sum += std::hypot(f[0] - dx, f[1] - dy);
            ++count;
        }
    }
    return sum / count;
}

TEST(FlowPyramid, RecoversKnownShiftsOfATexture) {
    // A smooth texture moved by a known displacement, regions inside full
    // frames as the driver hands them over. Error is measured over the
    // interior, 8 pixels (the window radius + 1) in from the region's edges,
    // where content enters or leaves the region. Measured means: 0.006 to
    // 0.028 pixels for these 0.67 to 4 pixel motions (zero flow would be off
    // by the whole motion). The bound 0.05 leaves room for rounding changes in
    // the texture, while a fault in a stage (a sign, a half that is not
    // halved, a transposed field) costs tenths of a pixel or more.
    constexpr double kMaxMeanError = 0.05;
    struct Case {
        double dx, dy;
    } kShifts[] = {{0.6, -0.3}, {-1.5, 2.0}, {0.0, -4.0}};
    const RegionCase kRegions[] = {
        {200, 80, 40, 40},    // one level
        {300, 150, 64, 64},   // two levels
        {17, 3, 120, 127},    // two levels, near the frame's top-left corner
        {360, 145, 120, 127}, // two levels, reaching the frame's bottom-right corner
    };
    for (const Case& s : kShifts) {
        FramePair frames = MakeShiftedFrames(s.dx, s.dy);
        for (const RegionCase& r : kRegions) {
            FlowFrame field;
            ComputeRegion(frames, field, r);
            const double error = MeanEndpointError(field, r, 8, s.dx, s.dy);
            EXPECT_LT(error, kMaxMeanError) << "shift " << s.dx << "," << s.dy << " region " << r.w << "x" << r.h
                                            << " at " << r.x << "," << r.y;
        }
    }
}

TEST(FlowPyramid, TheCoarseLevelReachesFurther) {
    // Ten pixels is beyond what one level's three iterations reach on this
    // texture (a single level ends 6.4 pixels off on average); starting from
    // the half-size level's flow, the regions that have one end within a
    // fifth of a pixel (measured 0.18 for 64 x 64, 0.07 for 120 x 127).
    FramePair frames = MakeShiftedFrames(0.0, -10.0);
    const RegionCase kRegions[] = {{180, 70, 64, 64}, {180, 70, 120, 127}};
    for (const RegionCase& r : kRegions) {
        FlowFrame field;
        ComputeRegion(frames, field, r);
        EXPECT_LT(MeanEndpointError(field, r, 8, 0.0, -10.0), 0.3) << r.w << "x" << r.h;
    }
}

// One level built from the stages by hand: smooth both regions, resample
// them when the level is smaller, expand, and refine the flow three times.
void RefineLevel(const ImageU8& previous, const ImageU8& current, int32_t kernel, float sigma, ImageF32& flow) {
    const int32_t w = flow.width;
    const int32_t h = flow.height;
    FloatPlane blurred(kFrameWidth, kFrameHeight);
    FloatPlane level(w, h);
    FloatPlane r0(w, h, kExpansionFields);
    FloatPlane r1(w, h, kExpansionFields);
    FloatPlane m(w, h, kMatrixFields);
    const ImageU8* regions[2] = {&previous, &current};
    FloatPlane* expansions[2] = {&r0, &r1};
    for (int32_t i = 0; i < 2; ++i) {
        GaussianBlur(*regions[i], blurred.view, kernel, kernel, sigma, sigma, flow_test::BlurScratch());
        if (w == regions[i]->width) {
            PolynomialExpansion(blurred.view, expansions[i]->view);
        } else {
            ResizeBilinear(blurred.view, level.view);
            PolynomialExpansion(level.view, expansions[i]->view);
        }
    }
    UpdateMatrices(r0.view, r1.view, flow, 0, h, m.view);
    UpdateFlow(r0.view, r1.view, flow, m.view, 15, 1, flow_test::FlowRowsScratch());
    UpdateFlow(r0.view, r1.view, flow, m.view, 15, 1, flow_test::FlowRowsScratch());
    UpdateFlow(r0.view, r1.view, flow, m.view, 15, 0, flow_test::FlowRowsScratch());
}

TEST(FlowPyramid, LevelsAreComposedAsDescribed) {
    FramePair frames = MakeShiftedFrames(2.5, -3.0);

    // 40 x 40: one level at full size, the fixed three-tap kernel, no
    // resampling, starting from the flow handed over.
    {
        const RegionCase r{150, 90, 40, 40};
        FlowFrame field;
        std::fill(field.data.begin(), field.data.end(), 0.5f);
        ComputeRegion(frames, field, r);

        FloatPlane expected(40, 40, 2, 0.5f);
        RefineLevel(frames.PreviousRegion(r.x, r.y, r.w, r.h), frames.CurrentRegion(r.x, r.y, r.w, r.h), 3, 0.0f,
                    expected.view);
        const ImageF32 got = field.RegionAt(r.x, r.y, r.w, r.h);
        for (int32_t y = 0; y < r.h; ++y) {
            ASSERT_EQ(FirstDifference(got.data + y * got.step, expected.Pixel(0, y), 2 * r.w), -1) << "row " << y;
        }
    }

    // 64 x 64: level 1 is 32 x 32, smoothed with sigma 0.5 and three taps,
    // resampled and computed from zero; level 0 starts from that flow
    // resampled to 64 x 64 and doubled.
    {
        const RegionCase r{250, 40, 64, 64};
        FlowFrame field;
        std::fill(field.data.begin(), field.data.end(), 0.5f);  // ignored: the top level starts from zero
        ComputeRegion(frames, field, r);

        const ImageU8 previous = frames.PreviousRegion(r.x, r.y, r.w, r.h);
        const ImageU8 current = frames.CurrentRegion(r.x, r.y, r.w, r.h);
        FloatPlane coarse(32, 32, 2, 0.0f);
        RefineLevel(previous, current, 3, 0.5f, coarse.view);
        FloatPlane expected(64, 64, 2);
        ResizeFlow(coarse.view, expected.view, 2.0f);
        RefineLevel(previous, current, 3, 0.0f, expected.view);
        const ImageF32 got = field.RegionAt(r.x, r.y, r.w, r.h);
        for (int32_t y = 0; y < r.h; ++y) {
            ASSERT_EQ(FirstDifference(got.data + y * got.step, expected.Pixel(0, y), 2 * r.w), -1) << "row " << y;
        }
    }
}

TEST(FlowPyramid, OnlyASingleLevelStartsFromTheCallersFlow) {
    FramePair frames = MakeShiftedFrames(-1.5, 2.0);
    struct Case {
        RegionCase region;
        bool startMatters;
    } kCases[] = {
        {{100, 50, 40, 40}, true},
        {{100, 50, 64, 64}, false},  // the top level starts from zero
    };
    for (const Case& c : kCases) {
        FlowFrame fromZero;
        ComputeRegion(frames, fromZero, c.region);
        FlowFrame fromGuess;
        std::fill(fromGuess.data.begin(), fromGuess.data.end(), 0.75f);
        ComputeRegion(frames, fromGuess, c.region);
        const ImageF32 a = fromZero.RegionAt(c.region.x, c.region.y, c.region.w, c.region.h);
        const ImageF32 b = fromGuess.RegionAt(c.region.x, c.region.y, c.region.w, c.region.h);
        bool differs = false;
        for (int32_t y = 0; y < c.region.h; ++y) {
            differs = differs || FirstDifference(a.data + y * a.step, b.data + y * b.step, 2 * c.region.w) != -1;
        }
        EXPECT_EQ(differs, c.startMatters) << c.region.w << "x" << c.region.h;
        // Nothing outside the region is written.
        EXPECT_EQ(fromGuess.data[(c.region.y - 1) * kFlowStep + 2 * c.region.x], 0.75f);
        EXPECT_EQ(fromGuess.data[c.region.y * kFlowStep + 2 * (c.region.x + c.region.w)], 0.75f);
        EXPECT_EQ(fromGuess.data[(c.region.y + c.region.h) * kFlowStep + 2 * c.region.x + 1], 0.75f);
    }
}

TEST(FlowPyramid, SameInputsGiveTheSameFlowWhateverCameBefore) {
    FramePair frames = MakeShiftedFrames(0.6, -0.3);
    FramePair other = MakeShiftedFrames(-3.0, 1.0, 57.0);
    const RegionCase kRegions[] = {{30, 20, 40, 40}, {200, 100, 64, 64}, {300, 140, 120, 127}};
    for (const RegionCase& r : kRegions) {
        FlowFrame first;
        ComputeRegion(frames, first, r);
        // Other work through the same planes: a bigger region of other frames,
        // with more levels than this one.
        FlowFrame between;
        ComputeRegion(other, between, {0, 0, 256, 256});
        ComputeRegion(other, between, {100, 50, 120, 127});
        FlowFrame second;
        ComputeRegion(frames, second, r);
        EXPECT_EQ(FirstDifference(first.data.data(), second.data.data(), first.data.size()), -1)
            << r.w << "x" << r.h;
    }
}

TEST(FlowPyramid, WorkPlanesOfItsOwnGiveTheSameFlow) {
    // Frame-sized planes of the test's own, with the static ones' steps.
    std::vector<float> storage(static_cast<size_t>(kFramePixels) * 22, -7.0f);
    float* next = storage.data();
    auto plane = [&next](int32_t channels) {
        ImageF32 p{0, 0, kFrameWidth * channels, next};
        next += static_cast<size_t>(kFramePixels) * channels;
        return p;
    };
    FlowWorkPlanes own{};
    own.blurred = plane(1);
    own.level = plane(1);
    own.expansionPrev = plane(kExpansionFields);
    own.expansionCur = plane(kExpansionFields);
    own.matrix = plane(kMatrixFields);
    own.levelFlowEven = plane(2);
    own.levelFlowOdd = plane(2);
    own.blurRowPass = next;
    own.flowRowsScratch = flow_test::FlowRowsScratch();

    FramePair frames = MakeShiftedFrames(1.2, -2.1);
    const RegionCase kRegions[] = {{30, 20, 40, 40}, {300, 140, 120, 127}, {0, 0, 256, 256}};
    for (const RegionCase& r : kRegions) {
        FlowFrame shared;
        ComputeRegion(frames, shared, r);
        FlowFrame mine;
        ImageF32 flow = mine.RegionAt(r.x, r.y, r.w, r.h);
        ComputeFlowPyramid(frames.PreviousRegion(r.x, r.y, r.w, r.h),
                           frames.CurrentRegion(r.x, r.y, r.w, r.h), flow, own);
        EXPECT_EQ(FirstDifference(shared.data.data(), mine.data.data(), shared.data.size()), -1)
            << r.w << "x" << r.h;
    }
}

TEST(FlowPyramid, RefusesRegionsTheWorkPlanesCannotHold) {
    std::vector<uint8_t> big(static_cast<size_t>(kFramePixels) * 2, 100);
    std::vector<float> flowData(static_cast<size_t>(kFrameHeight + 2) * 2 * kFlowStep, 3.0f);
    FlowWorkPlanes& planes = SharedPlanes();
    FlowWorkPlanes unset{};
    struct Case {
        ImageU8 previous;
        ImageU8 current;
        ImageF32 flow;
        FlowWorkPlanes& planes;
    } kCases[] = {
        {{40, 40, 480, big.data()}, {40, 41, 480, big.data()}, {40, 40, kFlowStep, flowData.data()}, planes},
        {{40, 40, 480, big.data()}, {40, 40, 480, big.data()}, {41, 40, kFlowStep, flowData.data()}, planes},
        {{0, 0, 480, big.data()}, {0, 0, 480, big.data()}, {0, 0, kFlowStep, flowData.data()}, planes},
        {{481, 10, 481, big.data()}, {481, 10, 481, big.data()}, {481, 10, 2 * kFlowStep, flowData.data()}, planes},
        {{40, 273, 480, big.data()}, {40, 273, 480, big.data()}, {40, 273, kFlowStep, flowData.data()}, planes},
        // 8-bit rows further apart than the blur plane's rows can be.
        {{40, 272, 600, big.data()}, {40, 272, 600, big.data()}, {40, 272, kFlowStep, flowData.data()}, planes},
        // Work planes that were never set up.
        {{40, 40, 480, big.data()}, {40, 40, 480, big.data()}, {40, 40, kFlowStep, flowData.data()}, unset},
    };
    for (const Case& c : kCases) {
        ImageF32 flow = c.flow;
        EXPECT_EQ(ComputeFlowPyramid(c.previous, c.current, flow, c.planes), 1);
        for (float v : flowData) {
            ASSERT_EQ(v, 3.0f);
        }
    }
}

}  // namespace
}  // namespace upflow
