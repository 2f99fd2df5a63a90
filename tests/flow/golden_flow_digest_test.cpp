// Golden digests of the flow on fixed region pairs, and the bit patterns of
// every Gaussian kernel the pyramid uses. The same values hold natively, under
// the sanitizers, on the ARM target and with the reference kernels forced. A
// commit that changes one says why the output had to change.
//
// To print new tables: UPFLOW_PRINT_DIGESTS=1 ./flow_tests --gtest_filter='Golden*'
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flow/flow_pyramid.h"
#include "flow/gaussian_blur.h"
#include "testing/digest.h"
#include "testing/golden_scenes.h"

namespace upflow {
namespace {

bool Printing() { return std::getenv("UPFLOW_PRINT_DIGESTS") != nullptr; }

// The kernel taps come from std::exp in double and are rounded to float.
// Different libm builds (x86-64 with FMA, armhf) differ in the last bit of
// the double for some arguments; these taps must not.
struct KernelCase {
    int32_t level;  // pyramid level whose kernel this is
    std::vector<uint32_t> bits;
};

const std::vector<KernelCase> kKernelCases = {
    {0, {0x3e800000, 0x3f000000, 0x3e800000}},
    {1, {0x3dda2054, 0x3f4977ea, 0x3dda2054}},
    {2, {0x3bf98261, 0x3d13c359, 0x3de06eab, 0x3e5a9135, 0x3e887a8d, 0x3e5a9135, 0x3de06eab,
         0x3d13c359, 0x3bf98261}},
    {3, {0x3b89ceea, 0x3c09e8b2, 0x3c7e61e7, 0x3cd838ba, 0x3d2960e9, 0x3d7490c3, 0x3da2b91f,
         0x3dc79039, 0x3de18f0d, 0x3deaf4ab, 0x3de18f0d, 0x3dc79039, 0x3da2b91f, 0x3d7490c3,
         0x3d2960e9, 0x3cd838ba, 0x3c7e61e7, 0x3c09e8b2, 0x3b89ceea}},
};

TEST(GoldenKernels, PyramidKernelTapsKeepTheirBits) {
    // A 256 x 256 region reaches every level the pyramid has.
    for (const KernelCase& c : kKernelCases) {
        const PyramidLevel level = PyramidLevelOf(c.level, 256, 256);
        float taps[kKernelCapacity] = {};
        GaussianKernel(level.kernelSize, level.sigma, taps);
        if (Printing()) {
            std::printf("    {%d, {", c.level);
            for (int32_t i = 0; i < level.kernelSize; ++i) {
                std::printf("%s0x%08x", i > 0 ? ", " : "", std::bit_cast<uint32_t>(taps[i]));
            }
            std::printf("}},\n");
            continue;
        }
        ASSERT_EQ(static_cast<size_t>(level.kernelSize), c.bits.size()) << "level " << c.level;
        for (int32_t i = 0; i < level.kernelSize; ++i) {
            EXPECT_EQ(std::bit_cast<uint32_t>(taps[i]), c.bits[static_cast<size_t>(i)])
                << "level " << c.level << ", tap " << i << " (" << taps[i] << ")";
        }
    }
}

struct FlowCase {
    const char* name;
    int32_t x, y, width, height;  // the region in the frame
    int32_t dx, dy;               // whole-pixel motion between the two frames
    float startDx, startDy;       // flow handed over in the region
    uint64_t digest;              // of the region's flow rows
};

// Sizes cover one level (40, 63 wide), two levels (64, the largest box,
// an odd level width from 101) and four levels (256).
const FlowCase kFlowCases[] = {
    {"OneLevel40", 10, 20, 40, 40, 1, -2, 0.0f, 0.0f, 0x2c4029ee9c48f65b},
    {"OneLevel40WithStartFlow", 10, 20, 40, 40, 1, -2, 0.5f, -1.25f, 0x416aa324994941cb},
    {"OneLevel63x120", 100, 30, 63, 120, 2, 1, 0.0f, 0.0f, 0x725100847b86e580},
    {"TwoLevels64", 200, 100, 64, 64, -3, -2, 0.0f, 0.0f, 0x56b8b53853b010a1},
    {"TwoLevels120x127", 300, 140, 120, 127, 2, -4, 0.0f, 0.0f, 0x2fa456dcb1b432ee},
    {"TwoLevels101x50", 20, 200, 101, 50, 0, 3, 0.0f, 0.0f, 0xcc6aec917789c189},
    {"FourLevels256", 200, 10, 256, 256, -2, 3, 0.0f, 0.0f, 0xb3e082aa121f775f},
};

std::vector<float> gFlowPlane(static_cast<size_t>(kFrameHeight) * kFlowStep);

TEST(GoldenFlow, RegionFlowDigestsMatch) {
    FlowWorkPlanes planes{};
    InitFlowWorkBuffers(planes);
    for (const FlowCase& c : kFlowCases) {
        const testing::GoldenFramePair pair = testing::MakeGoldenFramePair(17, c.dx, c.dy);
        const ImageU8 previousPlane{kFrameWidth, kFrameHeight, kFrameWidth,
                                    const_cast<uint8_t*>(pair.previous.data())};
        const ImageU8 currentPlane{kFrameWidth, kFrameHeight, kFrameWidth,
                                   const_cast<uint8_t*>(pair.current.data())};
        const ImageF32 flowPlane{kFrameWidth, kFrameHeight, kFlowStep, gFlowPlane.data()};
        std::fill(gFlowPlane.begin(), gFlowPlane.end(), 0.0f);
        ImageF32 flow = Region(flowPlane, c.x, c.y, c.width, c.height, 2);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                flow.data[y * flow.step + 2 * x] = c.startDx;
                flow.data[y * flow.step + 2 * x + 1] = c.startDy;
            }
        }
        const ImageU8 previous = Region(previousPlane, c.x, c.y, c.width, c.height);
        const ImageU8 current = Region(currentPlane, c.x, c.y, c.width, c.height);
        ComputeFlowPyramid(previous, current, flow, planes);
        const uint64_t digest = testing::DigestPlane(flow, 2);
        if (Printing()) {
            std::printf("    %s: %s\n", c.name, testing::DigestText(digest).c_str());
            continue;
        }
        EXPECT_EQ(testing::DigestText(digest), testing::DigestText(c.digest)) << c.name;
    }
}

}  // namespace
}  // namespace upflow
