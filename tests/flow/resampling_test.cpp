#include "flow/resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "flow_test_images.h"

namespace upflow {
namespace {

using flow_test::FloatPlane;

TEST(ResizeBilinear, SamplesFromTheTopLeftCornerWithoutHalfPixelShift) {
    FloatPlane src(4, 1);
    src.data = {0.0f, 10.0f, 20.0f, 30.0f};
    src.view.data = src.data.data();
    FloatPlane dst(2, 1, 1, -1.0f);
    ResizeBilinear(src.view, dst.view);
    EXPECT_EQ(dst.data[0], 0.0f);
    EXPECT_EQ(dst.data[1], 20.0f);  // position 2.0

    // Halving a plane whose value is x + 3y samples (2x, 2y) exactly.
    FloatPlane ramp(64, 48);
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            *ramp.Pixel(x, y) = static_cast<float>(x + 3 * y);
        }
    }
    FloatPlane half(32, 24);
    ResizeBilinear(ramp.view, half.view);
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 32; ++x) {
            ASSERT_EQ(*half.Pixel(x, y), static_cast<float>(2 * x + 6 * y)) << x << "," << y;
        }
    }
}

TEST(ResizeBilinear, BlendsFourNeighboursAndHoldsTheLastSample) {
    // 2 x 2 source to 3 x 3: positions 0, 2/3, 4/3 along each axis; the last
    // row and column have both neighbours at the last sample.
    FloatPlane src(2, 2);
    src.data = {0.0f, 90.0f, 30.0f, 150.0f};
    src.view.data = src.data.data();
    FloatPlane dst(3, 3);
    ResizeBilinear(src.view, dst.view);
    const float third = 2.0f / 3.0f;  // the single-precision ratio 2 / 3
    const float a1 = 1.0f * third;
    const float oneMinus = 1.0f - a1;
    // Centre pixel: a = b = 2/3 (rounded), computed in the documented order.
    const float right = a1 * 150.0f + oneMinus * 90.0f;
    const float left = a1 * 30.0f + oneMinus * 0.0f;
    const float centre = a1 * right + oneMinus * left;
    EXPECT_EQ(*dst.Pixel(1, 1), static_cast<float>(static_cast<uint32_t>(centre)));
    EXPECT_EQ(*dst.Pixel(0, 0), 0.0f);
    // Position 4/3 has its lower neighbour at the last sample already.
    EXPECT_EQ(*dst.Pixel(2, 2), 150.0f);
    EXPECT_EQ(*dst.Pixel(2, 0), 90.0f);
    EXPECT_EQ(*dst.Pixel(0, 2), 30.0f);
}

TEST(ResizeBilinear, StoresWholeGreyLevels) {
    struct Case {
        float value;
        float stored;
    } kCases[] = {
        {254.9f, 254.0f},
        {0.999f, 0.0f},
        {255.5f, 255.0f},
        {256.0f, 0.0f},     // only the low eight bits remain
        {300.7f, 44.0f},
        {-3.5f, 0.0f},      // negatives cut to 0
        {-0.0f, 0.0f},
        {4294967040.0f, 0.0f},  // the largest float below 2^32: a multiple of 256
        {5e9f, 0.0f},       // beyond the 32-bit range: still a multiple of 256
        {std::numeric_limits<float>::infinity(), 0.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const Case& c : kCases) {
        float in = c.value;
        const ImageF32 src{1, 1, 1, &in};
        float out = -1.0f;
        ImageF32 dst{1, 1, 1, &out};
        ResizeBilinear(src, dst);
        EXPECT_EQ(out, c.stored) << "value " << c.value;
        EXPECT_FALSE(std::signbit(out)) << "value " << c.value;
    }
}

TEST(ResizeFlow, ScalesBothComponentsAndHoldsTheLastColumn) {
    // Horizontal components 1 and 3, vertical 10 and 30, from 2 x 1 to 4 x 1:
    // positions 0, 0.5, 1, 1.5; position 1.5 has both neighbours at column 1.
    FloatPlane src(2, 1, 2);
    src.data = {1.0f, 10.0f, 3.0f, 30.0f};
    src.view.data = src.data.data();
    FloatPlane dst(4, 1, 2, -1.0f);
    ResizeFlow(src.view, dst.view, 2.0f);
    const float expected[8] = {2.0f, 20.0f, 4.0f, 40.0f, 6.0f, 60.0f, 6.0f, 60.0f};
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(dst.data[i], expected[i]) << "float " << i;
    }

    // Fractions and negatives are kept as they are, and rows blend too.
    FloatPlane column(1, 2, 2);
    column.data = {-0.75f, 0.5f, 0.25f, -1.5f};
    column.view.data = column.data.data();
    FloatPlane tall(1, 4, 2);
    ResizeFlow(column.view, tall.view, 2.0f);
    const float expectedTall[8] = {-1.5f, 1.0f, -0.5f, -1.0f, 0.5f, -3.0f, 0.5f, -3.0f};
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(tall.data[i], expectedTall[i]) << "float " << i;
    }
}

TEST(Resize, EmptyDestinationOrSourceWritesNothing) {
    struct Case {
        int32_t srcW, srcH, dstW, dstH;
    } kCases[] = {
        {4, 4, 0, 4}, {4, 4, 4, 0}, {4, 4, -2, 4}, {0, 4, 4, 4}, {4, 0, 4, 4},
    };
    for (const Case& c : kCases) {
        std::vector<float> source(64, 5.0f);
        std::vector<float> target(64, -1.0f);
        const ImageF32 src{c.srcW, c.srcH, 8, source.data()};
        ImageF32 dst{c.dstW, c.dstH, 8, target.data()};
        ResizeBilinear(src, dst);
        ResizeFlow(src, dst, 2.0f);
        for (float v : target) {
            ASSERT_EQ(v, -1.0f) << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH;
        }
        EXPECT_EQ(dst.width, c.dstW);
        EXPECT_EQ(dst.height, c.dstH);
    }
}

}  // namespace
}  // namespace upflow
