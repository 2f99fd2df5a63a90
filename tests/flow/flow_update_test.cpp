#include "flow/flow_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "flow/polynomial_expansion.h"
#include "flow_test_images.h"

namespace upflow {
namespace {

using flow_test::FirstDifference;
using flow_test::FloatPlane;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Serves both as an unusable flow value and as a tripwire: NaN placed in an input spreads into
// whatever is computed from it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two expansions of 40 x 30 textured float images and a flow plane.
struct Planes {
    int32_t w;
    int32_t h;
    FloatPlane image0;
    FloatPlane image1;
    FloatPlane r0;
    FloatPlane r1;
    // Starts at zero, so the first UpdateMatrices call after construction works from no
    // displacement.
    FloatPlane flow;
    // Starts at zero and stays so until UpdateMatrices or the test writes it;
    // ZeroMatricesGiveZeroFlow depends on that.
    FloatPlane m;

    // Allocates the planes but expands nothing: `r0` and `r1` stay zero until Fill runs.
    Planes(int32_t width, int32_t height)
        : w(width), h(height), image0(width, height), image1(width, height),
          r0(width, height, kExpansionFields), r1(width, height, kExpansionFields),
          flow(width, height, 2), m(width, height, kMatrixFields) {}

    // previous f(x, y), current f(x - dx, y - dy): content moved by (dx, dy).
    void Fill(double (*f)(double, double), double dx, double dy) {
        // Sampling at x - dx moves content to the right for positive dx: with dx = 0.6 the value
        // f(10, y) sits at x = 10.6 in the current image. Positive dy moves it down.
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                *image0.Pixel(x, y) = static_cast<float>(f(x, y));
                *image1.Pixel(x, y) = static_cast<float>(f(x - dx, y - dy));
            }
        }
        // Overwrites both expansions completely, so a test that plants its own values in `r1` must
        // do so after Fill.
        PolynomialExpansion(image0.view, r0.view);
        PolynomialExpansion(image1.view, r1.view);
    }
};

// Stays within 0 .. 200 and varies along both axes, so both flow components can be determined. The
// shortest wavelength is about 21 pixels, far longer than the subpixel shifts used here.
double Waves(double x, double y) {
    return 100.0 + 50.0 * std::sin(0.3 * x) + 40.0 * std::cos(0.25 * y) + 10.0 * std::sin(0.2 * x + 0.15 * y);
}

TEST(UpdateMatrices, TargetsWhoseNeighbourhoodLeavesThePlaneUseThePreviousExpansionAlone) {
    // r1 holds NaN everywhere, so a pixel whose matrix terms are finite did
    // not read it. gyy depends only on the quadratic part, not on the flow.
    Planes p(40, 30);
    p.Fill(Waves, 0.0, 0.0);
    std::fill(p.r1.data.begin(), p.r1.data.end(), kNaN);
    // `inside` needs the target cell and its right and lower neighbours in the plane. The cell
    // index is rounded down: 10 - 10.5 = -0.5 gives -1, where truncation would give 0 and pass as
    // inside. 10 + 28.99 gives 38, whose neighbour 39 is the last column.
    struct Case {
        int32_t x, y;
        float dx, dy;
        bool inside;
    } kCases[] = {
        {10, 10, 0.0f, 0.0f, true},
        {10, 10, -10.5f, 0.0f, false},     // ix = -1
        {10, 10, 0.0f, -10.01f, false},    // iy = -1
        {10, 10, 29.0f, 0.0f, false},      // ix = 39 = w - 1
        {10, 10, 0.0f, 19.0f, false},      // iy = 29 = h - 1
        {10, 10, 28.99f, 18.99f, true},    // ix = w - 2, iy = h - 2: still inside
        {39, 10, 0.0f, 0.0f, false},       // last column, zero flow
        {10, 29, 0.0f, 0.0f, false},       // last row, zero flow
        {10, 10, 3e9f, 0.0f, false},       // beyond the integer range
        {10, 10, 0.0f, -3e9f, false},
        {10, 10, kInf, 0.0f, false},
        {10, 10, 0.0f, -kInf, false},
        {10, 10, kNaN, 0.0f, false},
        {10, 10, 0.0f, kNaN, false},
    };
    for (const Case& c : kCases) {
        // Clears the displacement left by the previous case, so a single pixel carries a flow.
        std::fill(p.flow.data.begin(), p.flow.data.end(), 0.0f);
        p.flow.Pixel(c.x, c.y)[0] = c.dx;
        p.flow.Pixel(c.x, c.y)[1] = c.dy;
        UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, c.y, c.y + 1, p.m.view);
        // NaN here means `r1` was read; a finite value means the pixel fell back to `r0`.
        EXPECT_EQ(std::isnan(p.m.Pixel(c.x, c.y)[kMatGyy]), c.inside)
            << "at " << c.x << "," << c.y << " flow " << c.dx << "," << c.dy;
    }
}

TEST(UpdateMatrices, RowRangeIsClippedToThePlane) {
    Planes p(40, 30);
    p.Fill(Waves, 0.6, -0.3);
    FloatPlane whole(40, 30, kMatrixFields);
    UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 0, 30, whole.view);

    // Sentinel values and a zeroed size show that the call itself sets the view's size and writes
    // every cell.
    std::fill(p.m.data.begin(), p.m.data.end(), -5.0f);
    p.m.view.width = 0;
    p.m.view.height = 0;
    // Must act as rows 0 .. 30; an unclipped range would write outside the buffer.
    UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, -20, 1000, p.m.view);
    EXPECT_EQ(p.m.view.width, 40);
    EXPECT_EQ(p.m.view.height, 30);
    EXPECT_EQ(FirstDifference(p.m.data.data(), whole.data.data(), whole.data.size()), -1);

    // An empty range only sets the size.
    std::fill(p.m.data.begin(), p.m.data.end(), -5.0f);
    p.m.view.width = 0;
    UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 12, 12, p.m.view);
    EXPECT_EQ(p.m.view.width, 40);
    for (float v : p.m.data) {
        ASSERT_EQ(v, -5.0f);
    }
}

TEST(UpdateMatrices, IdenticalExpansionsAndZeroFlowLeaveOnlyTheLastRowAndColumn) {
    Planes p(40, 30);
    p.Fill(Waves, 0.0, 0.0);
    // Passing `r0` twice makes the differences cancel exactly, so the right-hand terms are zero
    // wherever both expansions are used. The last row and column have no further neighbour and use
    // one expansion alone, which leaves their terms nonzero.
    UpdateMatrices(p.r0.view, p.r0.view, p.flow.view, 0, 30, p.m.view);
    bool lastLineNonZero = false;
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            const float* cell = p.m.Pixel(x, y);
            if (x == 39 || y == 29) {
                lastLineNonZero = lastLineNonZero || cell[kMatHy] != 0.0f || cell[kMatHx] != 0.0f;
            } else {
                ASSERT_EQ(cell[kMatHy], 0.0f) << x << "," << y;
                ASSERT_EQ(cell[kMatHx], 0.0f) << x << "," << y;
            }
        }
    }
    EXPECT_TRUE(lastLineNonZero);

    // One solve: exactly zero wherever the 15 x 15 box stays clear of the last
    // row and column, small values next to them.
    UpdateFlow(p.r0.view, p.r0.view, p.flow.view, p.m.view, 15, 0, flow_test::FlowRowsScratch());
    float largest = 0.0f;
    bool someNonZero = false;
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            const float* f = p.flow.Pixel(x, y);
            // The box reaches 7 pixels each way: x = 31 reads up to column 38 and y = 21 up to row
            // 28, just short of column 39 and row 29.
            if (x <= 40 - 9 && y <= 30 - 9) {
                ASSERT_EQ(f[0], 0.0f) << x << "," << y;
                ASSERT_EQ(f[1], 0.0f) << x << "," << y;
            } else {
                someNonZero = someNonZero || f[0] != 0.0f || f[1] != 0.0f;
                largest = std::max({largest, std::fabs(f[0]), std::fabs(f[1])});
            }
        }
    }
    // Guards against passing trivially: the border terms must really reach the solution.
    EXPECT_TRUE(someNonZero);
    EXPECT_LT(largest, 0.5f);
}

TEST(UpdateFlow, ZeroMatricesGiveZeroFlow) {
    Planes p(40, 30);
    // A nonzero start shows that every flow value is written. The determinant is 0 here, and the
    // added 0.001 keeps its reciprocal finite.
    std::fill(p.flow.data.begin(), p.flow.data.end(), 7.0f);
    UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 0, flow_test::FlowRowsScratch());
    for (float v : p.flow.data) {
        ASSERT_EQ(v, 0.0f);
    }
}

TEST(UpdateFlow, SolvesTheWindowSumsInTheStatedPrecisions) {
    // The same terms at every pixel: every 15 x 15 box (edges repeated) sums
    // to exactly 225 times them, and the solution is the same everywhere.
    // The reciprocal of the determinant is taken in double precision, with
    // the 0.001 added there; in single precision it would differ in the last
    // bits for these values.
    struct Case {
        float cell[kMatrixFields];
    } kCases[] = {
        {{2.0f, 0.5f, 3.0f, 1.0f, -1.0f}},
        {{0.75f, -0.25f, 0.5f, -2.0f, 0.125f}},
        {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : kCases) {
        Planes p(20, 24);
        for (int32_t y = 0; y < p.h; ++y) {
            for (int32_t x = 0; x < p.w; ++x) {
                std::copy(c.cell, c.cell + kMatrixFields, p.m.Pixel(x, y));
            }
        }
        UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 0, flow_test::FlowRowsScratch());

        // Multiplies by 225 and then by the rounded 1/225, instead of using the terms directly,
        // because that round trip can change the last bit and the comparison below is exact.
        const float scale = 1.0f / 225.0f;
        const float syy = (225.0f * c.cell[kMatGyy]) * scale;
        const float sxy = (225.0f * c.cell[kMatGxy]) * scale;
        const float sxx = (225.0f * c.cell[kMatGxx]) * scale;
        const float ty = (225.0f * c.cell[kMatHy]) * scale;
        const float tx = (225.0f * c.cell[kMatHx]) * scale;
        const float det = syy * sxx - sxy * sxy;
        const float inv = static_cast<float>(1.0 / (static_cast<double>(det) + 0.001));
        // Cramer's rule for the symmetric system sxx * dx + sxy * dy = tx, sxy * dx + syy * dy =
        // ty.
        const float dx = (syy * tx - sxy * ty) * inv;
        const float dy = (sxx * ty - sxy * tx) * inv;
        for (int32_t y = 0; y < p.h; ++y) {
            for (int32_t x = 0; x < p.w; ++x) {
                ASSERT_EQ(p.flow.Pixel(x, y)[0], dx) << x << "," << y;
                ASSERT_EQ(p.flow.Pixel(x, y)[1], dy) << x << "," << y;
            }
        }
    }
}

TEST(UpdateFlow, BandSchedule) {
    struct Band {
        // Once row `afterRow` is solved, rows `first` up to but not including `end` may be
        // rebuilt.
        int32_t afterRow, first, end;
    };
    // The expected minimum equals the larger of the window and 1024 / w in whole numbers: 34 for
    // width 30, 25 for 40, 15 for 100. A band ends 15 rows behind the solved row: after row 40 it
    // ends at 25, while the box of row 41 reaches back only to row 34. The last row releases
    // everything left.
    struct Case {
        int32_t w, h;
        int32_t minBandRows;
        std::vector<Band> bands;
    } kCases[] = {
        {40, 90, 25, {{40, 0, 25}, {65, 25, 50}, {89, 50, 90}}},
        {100, 60, 15, {{30, 0, 15}, {45, 15, 30}, {59, 30, 60}}},
        {30, 70, 34, {{49, 0, 34}, {69, 34, 70}}},
        {40, 11, 25, {{10, 0, 11}}},
        {120, 127, 15, {{30, 0, 15}, {45, 15, 30}, {60, 30, 45}, {75, 45, 60}, {90, 60, 75},
                        {105, 75, 90}, {120, 90, 105}, {126, 105, 127}}},
    };
    for (const Case& c : kCases) {
        const int32_t minRows = MinBandRows(15, c.w);
        EXPECT_EQ(minRows, c.minBandRows) << c.w << "x" << c.h;
        std::vector<Band> bands;
        int32_t start = 0;
        for (int32_t y = 0; y < c.h; ++y) {
            const int32_t end = FlowBandEnd(y, c.h, 15, minRows, start);
            // A negative result means no band is due yet. `start` carries over, so bands join
            // without gap or overlap.
            if (end >= 0) {
                bands.push_back({y, start, end});
                start = end;
            }
        }
        ASSERT_EQ(bands.size(), c.bands.size()) << c.w << "x" << c.h;
        for (size_t i = 0; i < bands.size(); ++i) {
            EXPECT_EQ(bands[i].afterRow, c.bands[i].afterRow) << c.w << "x" << c.h << " band " << i;
            EXPECT_EQ(bands[i].first, c.bands[i].first) << c.w << "x" << c.h << " band " << i;
            EXPECT_EQ(bands[i].end, c.bands[i].end) << c.w << "x" << c.h << " band " << i;
        }
    }
}

TEST(UpdateFlow, RebuildingInBandsChangesNothing) {
    // The flow does not depend on the update flag, and with it the matrices on
    // return equal a rebuild of all rows from the returned flow.
    struct Case {
        // Covers several bands, a single band, and planes smaller than the window.
        int32_t w, h;
    } kCases[] = {{40, 90}, {100, 60}, {30, 70}, {40, 11}, {12, 12}};
    for (const Case& c : kCases) {
        Planes p(c.w, c.h);
        p.Fill(Waves, 0.6, -0.3);
        UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 0, c.h, p.m.view);
        FloatPlane flowWithout(c.w, c.h, 2);
        FloatPlane mWithout(c.w, c.h, kMatrixFields);
        // Both runs must start from identical matrices, copied before the first run rebuilds them
        // in place.
        std::copy(p.m.data.begin(), p.m.data.end(), mWithout.data.begin());

        UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 1, flow_test::FlowRowsScratch());
        UpdateFlow(p.r0.view, p.r1.view, flowWithout.view, mWithout.view, 15, 0, flow_test::FlowRowsScratch());
        // Rebuilding a row that a later box still needs would mix new terms into the sums and show
        // up here.
        EXPECT_EQ(FirstDifference(p.flow.data.data(), flowWithout.data.data(), p.flow.data.size()), -1)
            << c.w << "x" << c.h;

        FloatPlane rebuilt(c.w, c.h, kMatrixFields);
        UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 0, c.h, rebuilt.view);
        EXPECT_EQ(FirstDifference(p.m.data.data(), rebuilt.data.data(), rebuilt.data.size()), -1)
            << c.w << "x" << c.h;
        // The flow did move, so the rebuild was not a no-op.
        EXPECT_NE(FirstDifference(mWithout.data.data(), rebuilt.data.data(), rebuilt.data.size()), -1);
    }
}

TEST(UpdateFlow, MatricesSaidToFitGiveTheSameBitsAndTheRebuildIsReported) {
    // Rows the caller vouches for take the flow rows' unguarded path (on
    // sets that have one): the same flow and matrices as without the word;
    // and the word returned is the one a full rebuild gives.
    struct Case {
        int32_t w, h;
    } kCases[] = {{40, 90}, {100, 60}, {12, 12}};
    for (const Case& c : kCases) {
        Planes p(c.w, c.h);
        p.Fill(Waves, 0.6, -0.3);
        const RangeFact fit = UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 0, c.h, p.m.view);
        FloatPlane flowUnsaid(c.w, c.h, 2);
        FloatPlane mUnsaid(c.w, c.h, kMatrixFields);
        std::copy(p.m.data.begin(), p.m.data.end(), mUnsaid.data.begin());

        const RangeFact fitAfter = UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 1,
                                              flow_test::FlowRowsScratch(), LevelFacts{RangeFact::kFails, fit});
        UpdateFlow(p.r0.view, p.r1.view, flowUnsaid.view, mUnsaid.view, 15, 1, flow_test::FlowRowsScratch(),
                   LevelFacts{RangeFact::kFails, RangeFact::kUnknown});
        EXPECT_EQ(FirstDifference(p.flow.data.data(), flowUnsaid.data.data(), p.flow.data.size()), -1)
            << c.w << "x" << c.h;
        EXPECT_EQ(FirstDifference(p.m.data.data(), mUnsaid.data.data(), p.m.data.size()), -1) << c.w << "x" << c.h;

        FloatPlane rebuilt(c.w, c.h, kMatrixFields);
        EXPECT_EQ(fitAfter, UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 0, c.h, rebuilt.view))
            << c.w << "x" << c.h;
        // Without a rebuild the plane, and so the word, is as it came.
        EXPECT_EQ(UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 0, flow_test::FlowRowsScratch(),
                             LevelFacts{RangeFact::kFails, fitAfter}),
                  fitAfter);
    }
}

TEST(UpdateFlow, RecoversASubpixelShiftOfSmoothWaves) {
    // Content moved 0.6 right and 0.3 up; both images expanded directly.
    Planes p(40, 30);
    p.Fill(Waves, 0.6, -0.3);
    UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 0, 30, p.m.view);
    // Flag 1 makes the next solve start from matrices built at the improved flow; the last solve
    // needs no rebuild because nothing reads `m` afterwards.
    UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 1, flow_test::FlowRowsScratch());
    UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 1, flow_test::FlowRowsScratch());
    UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, 15, 0, flow_test::FlowRowsScratch());
    // Pins the computed result tightly, including its small offset from the true 0.6 and -0.3; the
    // loop below checks closeness to the truth.
    EXPECT_NEAR(p.flow.Pixel(20, 15)[0], 0.5956f, 5e-5f);
    EXPECT_NEAR(p.flow.Pixel(20, 15)[1], -0.3040f, 5e-5f);
    // Keeps the 15 x 15 boxes within columns 1 .. 38 and rows 1 .. 28, clear of the plane's
    // outermost lines.
    for (int32_t y = 8; y < 22; ++y) {
        for (int32_t x = 8; x < 32; ++x) {
            EXPECT_NEAR(p.flow.Pixel(x, y)[0], 0.6f, 0.03f) << x << "," << y;
            EXPECT_NEAR(p.flow.Pixel(x, y)[1], -0.3f, 0.03f) << x << "," << y;
        }
    }
}

TEST(UpdateFlow, RefusesWhatTheColumnSumsCannotHold) {
    // Served when w + 2 * (window / 2 + 1) is at most 512, the window is positive and scratch is
    // given. Window 33 at width 480 needs 480 + 2 * 17 = 514 cells.
    struct Case {
        int32_t w, window;
        bool served;
        bool scratch = true;
    } kCases[] = {
        {496, 15, true},   // 496 + 2 * 8 = 512 cells
        {497, 15, false},
        {480, 31, true},   // 480 + 2 * 16
        {480, 33, false},
        {510, 1, true},    // radius 0: one cell either side
        {511, 1, false},
        {40, 0, false},
        {40, -15, false},
        {40, 1 << 30, false},
        {40, 15, false, false},  // no scratch for the flow rows
    };
    for (const Case& c : kCases) {
        Planes p(c.w, 3);
        p.Fill(Waves, 0.5, 0.0);
        UpdateMatrices(p.r0.view, p.r1.view, p.flow.view, 0, 3, p.m.view);
        // Set after the matrices are built, so they still come from zero flow and the 9s only mark
        // whether the solve wrote anything.
        std::fill(p.flow.data.begin(), p.flow.data.end(), 9.0f);
        std::vector<float> before = p.m.data;
        UpdateFlow(p.r0.view, p.r1.view, p.flow.view, p.m.view, c.window, 1,
                   c.scratch ? flow_test::FlowRowsScratch() : nullptr);
        const bool flowUntouched = std::all_of(p.flow.data.begin(), p.flow.data.end(),
                                               [](float v) { return v == 9.0f; });
        EXPECT_EQ(flowUntouched, !c.served) << "width " << c.w << " window " << c.window;
        if (!c.served) {
            // A refused call must leave the matrices alone too, although the flag asked for a
            // rebuild.
            EXPECT_EQ(FirstDifference(before.data(), p.m.data.data(), before.size()), -1);
        }
    }
}

}  // namespace
}  // namespace upflow
