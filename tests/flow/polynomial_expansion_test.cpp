#include "flow/polynomial_expansion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "flow_test_images.h"

namespace upflow {
namespace {

using flow_test::FloatPlane;

constexpr int32_t kW = 40;
constexpr int32_t kH = 30;

// Expands f(x, y) sampled on a 40 x 30 grid.
struct Expanded {
    FloatPlane source{kW, kH};
    FloatPlane expansion{kW, kH, kExpansionFields, -7.0f};

    explicit Expanded(const std::function<float(int32_t, int32_t)>& f) {
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                *source.Pixel(x, y) = f(x, y);
            }
        }
        expansion.view.width = 0;
        expansion.view.height = 0;
        PolynomialExpansion(source.view, expansion.view);
    }
    float At(int32_t x, int32_t y, int32_t field) { return expansion.Pixel(x, y)[field]; }
};

TEST(CholeskyInvert, InvertsTheMomentMatrix) {
    float g[36];
    BuildMomentMatrix(g);
    // The window's moments (exact single-precision values).
    EXPECT_EQ(g[0 * 6 + 0], 1.0f);
    EXPECT_EQ(g[1 * 6 + 1], 1.43991351f);
    EXPECT_EQ(g[2 * 6 + 2], 1.43991351f);
    EXPECT_EQ(g[0 * 6 + 3], 1.43991351f);
    EXPECT_EQ(g[4 * 6 + 0], 1.43991351f);
    EXPECT_EQ(g[3 * 6 + 3], 6.21753979f);
    EXPECT_EQ(g[4 * 6 + 4], 6.21753979f);
    EXPECT_EQ(g[5 * 6 + 5], 2.07335019f);
    EXPECT_EQ(g[3 * 6 + 4], 2.07335019f);
    EXPECT_EQ(g[1 * 6 + 2], 0.0f);
    EXPECT_EQ(g[0 * 6 + 5], 0.0f);

    float a[36];
    std::copy(g, g + 36, a);
    float inverse[36] = {};
    ASSERT_EQ(CholeskyInvert(MatrixHeader{6, 6, a}, MatrixHeader{6, 6, inverse}), 1);
    // The four entries the expansion uses, exactly.
    EXPECT_EQ(inverse[1 * 6 + 1], 0.694486141f);
    EXPECT_EQ(inverse[0 * 6 + 3], -0.347453713f);
    EXPECT_EQ(inverse[3 * 6 + 3], 0.241301745f);
    EXPECT_EQ(inverse[5 * 6 + 5], 0.482311159f);
    // And the whole of it is the inverse.
    for (int32_t i = 0; i < 6; ++i) {
        for (int32_t j = 0; j < 6; ++j) {
            double s = 0.0;
            for (int32_t k = 0; k < 6; ++k) {
                s += static_cast<double>(g[i * 6 + k]) * inverse[k * 6 + j];
            }
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-6) << i << "," << j;
        }
    }
    // The upper triangle of the factored matrix is left as it was.
    EXPECT_EQ(a[3 * 6 + 4], g[3 * 6 + 4]);
    EXPECT_EQ(a[0 * 6 + 4], g[0 * 6 + 4]);
}

TEST(CholeskyInvert, FailsOnAZeroFirstPivot) {
    float g[36];
    BuildMomentMatrix(g);
    for (int32_t k = 0; k < 6; ++k) {
        g[0 * 6 + k] = 0.0f;
        g[k * 6 + 0] = 0.0f;
    }
    float inverse[36] = {};
    EXPECT_EQ(CholeskyInvert(MatrixHeader{6, 6, g}, MatrixHeader{6, 6, inverse}), 0);
    // The right-hand side is left as the identity.
    for (int32_t i = 0; i < 6; ++i) {
        for (int32_t j = 0; j < 6; ++j) {
            EXPECT_EQ(inverse[i * 6 + j], i == j ? 1.0f : 0.0f);
        }
    }

    // A pivot that only later falls below the limit: rows 2 and 1 equal.
    float singular[9] = {4.0f, 2.0f, 2.0f, 2.0f, 1.0f, 1.0f, 2.0f, 1.0f, 3.0f};
    float rhs[9] = {};
    EXPECT_EQ(CholeskyInvert(MatrixHeader{3, 3, singular}, MatrixHeader{3, 3, rhs}), 0);
}

TEST(PolynomialExpansion, ConstantImage) {
    Expanded e([](int32_t, int32_t) { return 100.0f; });
    ASSERT_EQ(e.expansion.view.width, kW);
    ASSERT_EQ(e.expansion.view.height, kH);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            ASSERT_EQ(e.At(x, y, kExpRy), 0.0f) << x << "," << y;
            ASSERT_EQ(e.At(x, y, kExpRx), 0.0f) << x << "," << y;
            ASSERT_EQ(e.At(x, y, kExpRxy), 0.0f) << x << "," << y;
            ASSERT_EQ(e.At(x, y, kExpRyy), -1.49197504e-5f) << x << "," << y;
            ASSERT_EQ(e.At(x, y, kExpRxx), -1.43833204e-5f) << x << "," << y;
        }
    }
}

TEST(PolynomialExpansion, LinearRampAlongX) {
    Expanded e([](int32_t x, int32_t) { return static_cast<float>(x); });
    // Columns near the edges see the repeated edge column.
    struct Case {
        int32_t x;
        float rx;
    } kCases[] = {
        {0, 0.5f}, {1, 0.812496f}, {2, 0.961838f}, {3, 0.996037f}, {4, 0.999804f},
        {39, 0.500001f}, {38, 0.812497f}, {37, 0.961839f}, {36, 0.996037f}, {35, 0.999803f},
    };
    for (const Case& c : kCases) {
        EXPECT_NEAR(e.At(c.x, 15, kExpRx), c.rx, 1e-6f) << "column " << c.x;
    }
    EXPECT_NEAR(e.At(0, 15, kExpRxx), 0.177091f, 1e-6f);
    EXPECT_NEAR(e.At(39, 15, kExpRxx), -0.177097f, 1e-6f);
    EXPECT_NEAR(e.At(20, 15, kExpRx), 0.99999964f, 5e-9f);
    for (int32_t y = 0; y < kH; ++y) {
        // Away from the left and right edges the slope is 1 up to the
        // rounding of the column values.
        for (int32_t x = 5; x < kW - 5; ++x) {
            ASSERT_NEAR(e.At(x, y, kExpRx), 1.0f, 1e-6f) << x << "," << y;
        }
        for (int32_t x = 0; x < kW; ++x) {
            ASSERT_EQ(e.At(x, y, kExpRy), 0.0f) << x << "," << y;
            ASSERT_EQ(e.At(x, y, kExpRxy), 0.0f) << x << "," << y;
        }
    }
}

TEST(PolynomialExpansion, QuadraticMonomialsInTheInterior) {
    // At the centre (20, 15) the coefficient is checked to the digits known
    // for it; over the whole interior (five pixels from every edge) it is 1 up
    // to the rounding of the sampled values, which grows with their size.
    struct Case {
        const char* name;
        float (*f)(int32_t, int32_t);
        int32_t field;
        float atCentre;
        float centreTolerance;
        float interiorTolerance;
    } kCases[] = {
        {"y", [](int32_t, int32_t y) { return static_cast<float>(y); }, kExpRy, 0.9999997f, 5e-8f, 1e-6f},
        {"x^2", [](int32_t x, int32_t) { return static_cast<float>(x * x); }, kExpRxx, 0.99994f, 5e-6f, 2e-4f},
        {"y^2", [](int32_t, int32_t y) { return static_cast<float>(y * y); }, kExpRyy, 0.99998f, 5e-6f, 2e-4f},
        {"xy", [](int32_t x, int32_t y) { return static_cast<float>(x * y); }, kExpRxy, 0.9999994f, 5e-8f, 1e-6f},
    };
    for (const Case& c : kCases) {
        Expanded e(c.f);
        EXPECT_NEAR(e.At(20, 15, c.field), c.atCentre, c.centreTolerance) << c.name;
        for (int32_t y = 5; y < kH - 5; ++y) {
            for (int32_t x = 5; x < kW - 5; ++x) {
                ASSERT_NEAR(e.At(x, y, c.field), 1.0f, c.interiorTolerance) << c.name << " at " << x << "," << y;
            }
        }
    }
    // f = y has no slope along x; f = x^2 has slope 2x.
    Expanded ramp([](int32_t, int32_t y) { return static_cast<float>(y); });
    EXPECT_EQ(ramp.At(20, 15, kExpRx), 0.0f);
    Expanded parabola([](int32_t x, int32_t) { return static_cast<float>(x * x); });
    EXPECT_NEAR(parabola.At(20, 15, kExpRx), 39.99999f, 5e-6f);
}

TEST(PolynomialExpansion, SinglePixelImage) {
    float one = 1.0f;
    const ImageF32 src{1, 1, 1, &one};
    float out[5];
    ImageF32 expansion{0, 0, 5, out};
    PolynomialExpansion(src, expansion);
    EXPECT_EQ(expansion.width, 1);
    EXPECT_EQ(expansion.height, 1);
    EXPECT_EQ(out[kExpRy], 0.0f);
    EXPECT_EQ(out[kExpRx], 0.0f);
    EXPECT_EQ(out[kExpRyy], -1.61795469e-7f);
    EXPECT_EQ(out[kExpRxx], -1.49631973e-7f);
    EXPECT_EQ(out[kExpRxy], 0.0f);
}

TEST(PolynomialExpansion, SourcesItCannotExpandWriteNoPixel) {
    struct Case {
        int32_t w, h;
        int32_t expectedWidth, expectedHeight;
    } kCases[] = {
        {40, 0, 40, 0},    // no rows: only the size is set
        {0, 30, 0, 30},    // no columns
        {481, 2, 0, 0},    // wider than the row buffer: refused
    };
    for (const Case& c : kCases) {
        std::vector<float> source(static_cast<size_t>(c.w) * 2 + 1, 3.0f);
        const ImageF32 src{c.w, c.h, c.w, source.data()};
        std::vector<float> out(64, -7.0f);
        ImageF32 expansion{-1, -1, 2405, out.data()};
        PolynomialExpansion(src, expansion);
        EXPECT_EQ(expansion.width, c.expectedWidth) << c.w << "x" << c.h;
        EXPECT_EQ(expansion.height, c.expectedHeight) << c.w << "x" << c.h;
        for (float v : out) {
            ASSERT_EQ(v, -7.0f) << c.w << "x" << c.h;
        }
    }
}

TEST(PolynomialExpansion, WidestSourceFillsEveryPixel) {
    // 480 columns, the row buffer's full width, in a plane with the work
    // planes' step (2400 floats).
    FloatPlane source(kFrameWidth, 12);
    for (int32_t y = 0; y < 12; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            *source.Pixel(x, y) = static_cast<float>((x * 7 + y * 13) % 50);
        }
    }
    FloatPlane expansion(kFrameWidth, 12, kExpansionFields, std::nanf(""));
    PolynomialExpansion(source.view, expansion.view);
    for (float v : expansion.data) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace
}  // namespace upflow
