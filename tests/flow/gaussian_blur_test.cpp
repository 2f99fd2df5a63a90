#include "flow/gaussian_blur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernels/flow_kernels.h"
#include "flow/flow_pyramid.h"
#include "flow_test_images.h"

namespace upflow {
namespace {

using flow_test::FirstDifference;

TEST(GaussianKernel, SmallSizesWithoutSigmaUseTheBinomialRows) {
    struct Case {
        int32_t n;
        float expected[7];
    } kCases[] = {
        {1, {1.0f}},
        {3, {0.25f, 0.5f, 0.25f}},
        {5, {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f}},
        {7, {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f}},
    };
    for (const Case& c : kCases) {
        float out[kKernelCapacity] = {};
        GaussianKernel(c.n, 0.0f, out);
        for (int32_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(out[i], c.expected[i]) << "n=" << c.n << " i=" << i;
        }
        // A negative sigma counts as no sigma.
        float negative[kKernelCapacity] = {};
        GaussianKernel(c.n, -2.0f, negative);
        EXPECT_EQ(FirstDifference(out, negative, c.n), -1) << "n=" << c.n;
    }
}

// Normalised Gaussian in double precision, the shape every computed kernel must have.
std::vector<double> IdealKernel(int32_t n, double sigma) {
    std::vector<double> k(n);
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double x = i - (n - 1) * 0.5;
        k[i] = std::exp(-x * x / (2.0 * sigma * sigma));
        sum += k[i];
    }
    for (double& v : k) {
        v /= sum;
    }
    return k;
}

TEST(GaussianKernel, ComputedKernelsFollowTheGaussian) {
    struct Case {
        int32_t n;
        float sigma;
        double idealSigma;
    } kCases[] = {
        {5, 1.0f, 1.0},    // 5 has a binomial row, but a positive sigma asks for the exponential
        {3, 0.5f, 0.5},
        {9, 0.0f, 1.7},    // no sigma: derived from the size
        {19, 3.5f, 3.5},
        {31, 0.0f, 5.0},   // ((31 - 1) / 2 - 1) * 0.3 + 0.8
    };
    for (const Case& c : kCases) {
        float out[kKernelCapacity] = {};
        GaussianKernel(c.n, c.sigma, out);
        const std::vector<double> ideal = IdealKernel(c.n, c.idealSigma);
        for (int32_t i = 0; i < c.n; ++i) {
            EXPECT_NEAR(out[i], ideal[i], 4e-7) << "n=" << c.n << " i=" << i;
            EXPECT_EQ(out[i], out[c.n - 1 - i]) << "symmetric, n=" << c.n << " i=" << i;
        }
    }
}

TEST(GaussianKernel, KnownValues) {
    float k3[3];
    GaussianKernel(3, 0.5f, k3);
    EXPECT_NEAR(k3[0], 0.10651, 5e-6);
    EXPECT_NEAR(k3[1], 0.78699, 5e-6);
    EXPECT_NEAR(k3[2], 0.10651, 5e-6);

    // Size 9 without a sigma is the same kernel as size 9 with sigma 1.7.
    float derived[9];
    float explicitSigma[9];
    GaussianKernel(9, 0.0f, derived);
    GaussianKernel(9, 1.7f, explicitSigma);
    EXPECT_EQ(FirstDifference(derived, explicitSigma, 9), -1);

    // 5 with sigma 1 is not the binomial row.
    float k5[5];
    GaussianKernel(5, 1.0f, k5);
    EXPECT_NE(k5[0], 0.0625f);
    EXPECT_NE(k5[2], 0.375f);
}

TEST(GaussianKernel, NonPositiveSizeWritesNothing) {
    for (int32_t n : {0, -1, -7}) {
        float out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
        GaussianKernel(n, 1.0f, out);
        for (float v : out) {
            EXPECT_EQ(v, 9.0f) << "n=" << n;
        }
    }
}

// Blur of an 8-bit image held in its own buffer with the given step.
struct ByteImage {
    std::vector<uint8_t> data;
    ImageU8 view;
    ByteImage(int32_t w, int32_t h, int32_t step, uint8_t fill = 0)
        : data(static_cast<size_t>(step) * h, fill), view{w, h, step, data.data()} {}
};

TEST(GaussianBlur, EdgesMirrorOnTheLeftAndRepeatOnTheRight) {
    // The line 10, 20, 30 through a three-tap kernel, once along a row and
    // once along a column (the other direction with the one-tap kernel):
    // first sample 0.25*20 + 0.5*10 + 0.25*20 = 15 (mirror), last sample
    // 0.25*20 + 0.5*30 + 0.25*30 = 27.5 (repeat).
    struct Case {
        bool alongRow;
    } kCases[] = {{true}, {false}};
    for (const Case& c : kCases) {
        const int32_t w = c.alongRow ? 3 : 1;
        const int32_t h = c.alongRow ? 1 : 3;
        ByteImage src(w, h, w);
        src.data = {10, 20, 30};
        src.view.data = src.data.data();
        std::vector<float> out(3, -1.0f);
        ImageF32 dst{0, 0, 0, out.data()};
        GaussianBlur(src.view, dst, c.alongRow ? 3 : 1, c.alongRow ? 1 : 3, 0.0f, 0.0f, flow_test::BlurScratch());
        EXPECT_EQ(dst.width, w);
        EXPECT_EQ(dst.height, h);
        EXPECT_EQ(dst.step, w);
        EXPECT_EQ(out[0], 15.0f);
        EXPECT_EQ(out[1], 20.0f);
        EXPECT_EQ(out[2], 27.5f);
    }
}

TEST(GaussianBlur, ConstantRegionStaysConstant) {
    struct Case {
        int32_t kernel;
        float sigma;
        float tolerance;  // 0: exact (binomial rows are sums of powers of two)
    } kCases[] = {
        {3, 0.0f, 0.0f}, {5, 0.0f, 0.0f}, {7, 0.0f, 0.0f}, {3, 0.5f, 1e-4f}, {9, 1.5f, 1e-4f}, {19, 3.5f, 1e-4f},
    };
    // A 40 x 30 region inside a frame-sized plane; the rest of the plane is
    // different so that a read outside the region would show.
    std::vector<uint8_t> frame(kFramePixels, 7);
    const ImageU8 plane{kFrameWidth, kFrameHeight, kFrameWidth, frame.data()};
    const ImageU8 region = Region(plane, 100, 50, 40, 30);
    for (int32_t y = 0; y < region.height; ++y) {
        for (int32_t x = 0; x < region.width; ++x) {
            region.data[y * region.step + x] = 200;
        }
    }
    std::vector<float> out(kFramePixels, -1.0f);
    for (const Case& c : kCases) {
        ImageF32 dst{0, 0, 0, out.data()};
        GaussianBlur(region, dst, c.kernel, c.kernel, c.sigma, c.sigma, flow_test::BlurScratch());
        ASSERT_EQ(dst.width, 40);
        ASSERT_EQ(dst.height, 30);
        ASSERT_EQ(dst.step, kFrameWidth);
        for (int32_t y = 0; y < 30; ++y) {
            for (int32_t x = 0; x < 40; ++x) {
                EXPECT_NEAR(out[y * kFrameWidth + x], 200.0f, 200.0f * c.tolerance)
                    << "kernel " << c.kernel << " at " << x << "," << y;
            }
        }
    }
}

// The blur as plainly stated: per pixel a sum from 0 over the taps in order,
// rows first into a scratch plane, then columns. The kernel under test
// interchanges the loops; this checks that no pixel's order of operations
// changed.
void ReferenceBlur(const ImageU8& src, std::vector<float>& out, int32_t kx, int32_t ky, float sx, float sy) {
    float kernelX[kKernelCapacity] = {};
    float kernelY[kKernelCapacity] = {};
    GaussianKernel(kx, sx, kernelX);
    GaussianKernel(ky, sy, kernelY);
    const int32_t rx = kx / 2;
    const int32_t ry = ky / 2;
    const int32_t w = src.width;
    const int32_t h = src.height;
    auto border = [](int32_t p, int32_t n) { return p < 0 ? -p : (p < n ? p : n - 1); };
    std::vector<float> rows(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            float s = 0.0f;
            for (int32_t j = 0; j <= 2 * rx; ++j) {
                const float v = static_cast<float>(src.data[y * src.step + border(x - rx + j, w)]);
                const float p = kernelX[j] * v;
                s = s + p;
            }
            rows[y * w + x] = s;
        }
    }
    out.assign(static_cast<size_t>(w) * h, 0.0f);
    for (int32_t x = 0; x < w; ++x) {
        for (int32_t y = 0; y < h; ++y) {
            float s = 0.0f;
            for (int32_t j = 0; j <= 2 * ry; ++j) {
                const float p = kernelY[j] * rows[border(y - ry + j, h) * w + x];
                s = s + p;
            }
            out[y * w + x] = s;
        }
    }
}

TEST(GaussianBlur, MatchesThePlainPerPixelSumsBitForBit) {
    struct Case {
        int32_t w, h, kx, ky;
        float sx, sy;
    } kCases[] = {
        {40, 40, 3, 3, 0.0f, 0.0f},     {120, 127, 3, 3, 0.5f, 0.5f}, {256, 256, 9, 9, 1.5f, 1.5f},
        {256, 256, 19, 19, 3.5f, 3.5f}, {480, 272, 3, 3, 0.0f, 0.0f}, {33, 21, 5, 9, 1.1f, 0.0f},
        {19, 19, 19, 19, 3.5f, 3.5f},  // lines exactly as long as the kernel
    };
    std::mt19937 rng(12345);
    std::vector<uint8_t> frame(kFramePixels);
    for (uint8_t& v : frame) {
        v = static_cast<uint8_t>(rng() & 0xFF);
    }
    // Extreme values along some rows so that large and small sums both occur.
    for (int32_t x = 0; x < kFrameWidth; ++x) {
        frame[3 * kFrameWidth + x] = 255;
        frame[4 * kFrameWidth + x] = 0;
    }
    const ImageU8 plane{kFrameWidth, kFrameHeight, kFrameWidth, frame.data()};
    std::vector<float> out(kFramePixels);
    std::vector<float> expected;
    for (const Case& c : kCases) {
        const ImageU8 region = Region(plane, kFrameWidth - c.w, 0, c.w, c.h);
        ImageF32 dst{0, 0, 0, out.data()};
        GaussianBlur(region, dst, c.kx, c.ky, c.sx, c.sy, flow_test::BlurScratch());
        ReferenceBlur(region, expected, c.kx, c.ky, c.sx, c.sy);
        for (int32_t y = 0; y < c.h; ++y) {
            ASSERT_EQ(FirstDifference(&out[y * dst.step], &expected[y * c.w], c.w), -1)
                << c.w << "x" << c.h << " kernel " << c.kx << "x" << c.ky << " row " << y;
        }
    }
}

TEST(GaussianBlur, RefusesWhatTheScratchOrTheKernelArraysCannotHold) {
    struct Case {
        int32_t w, h, kx, ky;
    } kCases[] = {
        {481, 10, 3, 3},  // wider than the frame
        {10, 273, 3, 3},  // taller than the frame
        {40, 40, 33, 3},  // more taps than the kernel array holds
        {40, 40, 3, 32},
        {40, 40, 0, 3},
        {40, 40, 3, -5},
    };
    for (const Case& c : kCases) {
        ByteImage src(c.w, c.h, c.w, 50);
        std::vector<float> out(16, -1.0f);
        ImageF32 dst{0, 0, 0, out.data()};
        GaussianBlur(src.view, dst, c.kx, c.ky, 0.0f, 0.0f, flow_test::BlurScratch());
        EXPECT_EQ(dst.width, 0) << c.w << "x" << c.h << " kernel " << c.kx << "x" << c.ky;
        EXPECT_EQ(dst.height, c.h);
        EXPECT_EQ(dst.step, c.w);
        for (float v : out) {
            EXPECT_EQ(v, -1.0f);
        }
    }
}

TEST(GaussianBlur, LinesShorterThanTheKernelStayInsideTheSource) {
    // A 2 x 2 region with a 19-tap kernel: every mirrored position beyond the
    // line is held at the last sample, so a constant stays constant.
    std::vector<uint8_t> frame(kFramePixels, 0);
    const ImageU8 plane{kFrameWidth, kFrameHeight, kFrameWidth, frame.data()};
    const ImageU8 region = Region(plane, 200, 100, 2, 2);
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 2; ++x) {
            region.data[y * region.step + x] = 90;
        }
    }
    std::vector<float> out(kFramePixels, -1.0f);
    ImageF32 dst{0, 0, 0, out.data()};
    GaussianBlur(region, dst, 19, 19, 3.5f, 3.5f, flow_test::BlurScratch());
    ASSERT_EQ(dst.width, 2);
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 2; ++x) {
            EXPECT_NEAR(out[y * kFrameWidth + x], 90.0f, 1e-3f);
        }
    }
}

// The bound the NEON blur drops its checks on: every tap zero or of a
// magnitude in [2^-40, 2^41), whatever its sign; a tap just outside either
// end, a subnormal, an infinity or a NaN anywhere in the kernel spoils it.
TEST(BlurTapsBounded, TakesExactlyTheTapsWithinTheBound) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float tap;
        bool bounded;
    } cases[] = {
        {0.0f, true},
        {-0.0f, true},
        {0x1p-40f, true},
        {-0x1p-40f, true},
        {std::nextafter(0x1p-40f, 0.0f), false},
        {std::nextafter(0x1p41f, 0.0f), true},
        {-std::nextafter(0x1p41f, 0.0f), true},
        {0x1p41f, false},
        {1e-42f, false},
        {std::numeric_limits<float>::min(), false},
        {inf, false},
        {-inf, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const Case& c : cases) {
        // The tap alone, and last among ordinary taps.
        const float kernel[3] = {0.25f, 0.5f, c.tap};
        EXPECT_EQ(BlurTapsBounded(&c.tap, 1), c.bounded) << c.tap;
        EXPECT_EQ(BlurTapsBounded(kernel, 3), c.bounded) << c.tap;
        EXPECT_TRUE(BlurTapsBounded(kernel, 2)) << "only count taps are read";
    }
}

// Every kernel the pyramid smooths with is bounded, so that on the camera
// each of its blurs takes the unchecked NEON loops.
TEST(BlurTapsBounded, HoldsForEveryPyramidKernel) {
    for (int32_t level = 0; level <= kMaxPyramidLevel; ++level) {
        const PyramidLevel p = PyramidLevelOf(level, kFrameWidth, kFrameHeight);
        float kernel[kKernelCapacity] = {};
        GaussianKernel(p.kernelSize, p.sigma, kernel);
        EXPECT_TRUE(BlurTapsBounded(kernel, p.kernelSize)) << "level " << level << ", size " << p.kernelSize;
        EXPECT_GT(kernel[0], 0.0f) << "level " << level << ": the sums start from the first product";
    }
}

}  // namespace
}  // namespace upflow
