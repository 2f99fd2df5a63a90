#include "flow/flow_pyramid.h"

#include <cstddef>
#include <cstdint>

#include "flow/flow_update.h"
#include "flow/gaussian_blur.h"
#include "flow/polynomial_expansion.h"
#include "flow/resampling.h"

namespace upflow {
namespace {

constexpr float kPyramidScale = 0.5f;
constexpr int32_t kLevelZeroKernel = 3;

// The work planes, each sized for the whole frame.
alignas(64) float gBlurredStorage[kFramePixels];
alignas(64) float gLevelStorage[kFramePixels];
alignas(64) float gExpansionPrevStorage[kFramePixels * kExpansionFields];
alignas(64) float gExpansionCurStorage[kFramePixels * kExpansionFields];
alignas(64) float gMatrixStorage[kFramePixels * kMatrixFields];
alignas(64) float gLevelFlowEvenStorage[kFramePixels * 2];
alignas(64) float gLevelFlowOddStorage[kFramePixels * 2];
alignas(64) float gBlurRowPassStorage[kFramePixels];
alignas(64) float gFlowRowsScratchStorage[kFlowRowsScratchFloats];

ImageF32 PlaneOver(float* data, int32_t step) {
    return ImageF32{0, 0, step, data};
}

// The step of a level's work plane: its rows packed one after another,
// rounded up to 64 bytes so that every row starts as aligned as a frame row
// does. A frame-wide step would put each row of a narrow box on a page of its
// own and leave most of every page unused; packed, the pages a box touches
// follow its area. Never more than the frame-wide step (kFrameWidth * fields
// is a multiple of 16), so the frame-sized storage holds any level.
int32_t PackedStep(int32_t width, int32_t fields) {
    constexpr int32_t kRowAlignFloats = 16;
    return (width * fields + kRowAlignFloats - 1) / kRowAlignFloats * kRowAlignFloats;
}

// Smooths one region, brings it to the level size and expands it; at level 0
// through `held` (at `origin`) when there is one.
void ExpandRegion(const ImageU8& region, const PyramidLevel& level, FlowWorkPlanes& planes,
                  ImageF32& expansion, FrameExpansions* held, const BoxOrigin* origin) {
    GaussianBlur(region, planes.blurred, level.kernelSize, level.kernelSize, level.sigma,
                 level.sigma, planes.blurRowPass);
    if (planes.blurred.width == level.width) {
        if (held != nullptr && level.sigma == 0.0f) {
            ExpandReusing(planes.blurred, expansion, planes.reuse, *held, origin->x, origin->y);
        } else {
            PolynomialExpansion(planes.blurred, expansion);
        }
    } else {
        planes.level.width = level.width;
        planes.level.height = level.height;
        ResizeBilinear(planes.blurred, planes.level);
        PolynomialExpansion(planes.level, expansion);
    }
}

bool PlanesSetUp(const FlowWorkPlanes& planes) {
    return planes.blurred.data != nullptr && planes.level.data != nullptr &&
           planes.expansionPrev.data != nullptr && planes.expansionCur.data != nullptr &&
           planes.matrix.data != nullptr && planes.levelFlowEven.data != nullptr &&
           planes.levelFlowOdd.data != nullptr && planes.blurRowPass != nullptr &&
           planes.flowRowsScratch != nullptr;
}

// True when an 8-bit region of the given size has rows that the frame-sized
// blur plane (which takes the region's step) can hold.
bool FitsWorkPlanes(const ImageU8& region, int32_t width, int32_t height) {
    if (region.width != width || region.height != height || region.step < width) {
        return false;
    }
    // The last row needs only its width, not a whole step: 200 rows of 480 at step 512 take 199 *
    // 512 + 480 = 102368 elements. The 64-bit product keeps a huge step from overflowing.
    const int64_t extent = static_cast<int64_t>(height - 1) * region.step + width;
    return extent <= kFramePixels;
}

}  // namespace

int32_t PyramidTopLevel(int32_t width, int32_t height) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float side = static_cast<float>(kMinLevelSide);
    float scale = 1.0f;
    for (int32_t level = 0; level < kMaxPyramidLevel; ++level) {
        scale = scale * kPyramidScale;
        const float sw = w * scale;
        const float sh = h * scale;
        // This tests the size of level + 1 before rounding, so a side of 63 gives 31.5 and stops.
        // A 100 x 100 region passes at 50, fails at 25 and returns 1; 480 x 272 reaches 60 x 34
        // and returns 3.
        if (sw < side || sh < side) {
            return level;
        }
    }
    return kMaxPyramidLevel;
}

PyramidLevel PyramidLevelOf(int32_t level, int32_t width, int32_t height) {
    if (level <= 0) {
        return PyramidLevel{width, height, kLevelZeroKernel, 0.0f};
    }
    if (level > kMaxPyramidLevel) {
        level = kMaxPyramidLevel;
    }
    float scale = 1.0f;
    for (int32_t i = 0; i < level; ++i) {
        scale = scale * kPyramidScale;
    }
    const double sigma = (1.0 / static_cast<double>(scale) - 1.0) * 0.5;
    // Setting the low bit makes the size odd, so the kernel has a centre tap. Levels 1, 2 and 3
    // have sigma 0.5, 1.5 and 3.5, giving sizes 3, 9 and 19.
    int32_t kernelSize = static_cast<int32_t>(sigma * 5.0 + 0.5) | 1;
    if (kernelSize < 3) {
        kernelSize = 3;
    }
    const float scaledWidth = scale * static_cast<float>(width);
    const float scaledHeight = scale * static_cast<float>(height);
    // Rounds halves up: a width of 101 becomes 50.5 on level 1 and is stored as 51.
    const int32_t levelWidth = static_cast<int32_t>(static_cast<double>(scaledWidth) + 0.5);
    const int32_t levelHeight = static_cast<int32_t>(static_cast<double>(scaledHeight) + 0.5);
    return PyramidLevel{levelWidth, levelHeight, kernelSize, static_cast<float>(sigma)};
}

int InitFlowWorkBuffers(FlowWorkPlanes& planes) {
    planes.blurred = PlaneOver(gBlurredStorage, kFrameWidth);
    planes.level = PlaneOver(gLevelStorage, kFrameWidth);
    planes.expansionPrev = PlaneOver(gExpansionPrevStorage, kFrameWidth * kExpansionFields);
    planes.expansionCur = PlaneOver(gExpansionCurStorage, kFrameWidth * kExpansionFields);
    planes.matrix = PlaneOver(gMatrixStorage, kFrameWidth * kMatrixFields);
    planes.levelFlowEven = PlaneOver(gLevelFlowEvenStorage, kFlowStep);
    planes.levelFlowOdd = PlaneOver(gLevelFlowOddStorage, kFlowStep);
    planes.blurRowPass = gBlurRowPassStorage;
    planes.flowRowsScratch = gFlowRowsScratchStorage;
    return InitExpansionReuse(planes.reuse);
}

namespace {

// The pyramid, with the level-0 expansions kept in the planes' reuse when the
// box's origin is given.
int FlowPyramid(const ImageU8& previous, const ImageU8& current, ImageF32& flow, FlowWorkPlanes& planes,
                const BoxOrigin* origin) {
    if (!PlanesSetUp(planes)) {
        return 1;
    }
    const int32_t width = flow.width;
    const int32_t height = flow.height;
    if (width < 1 || height < 1 || width > kFrameWidth || height > kFrameHeight ||
        !FitsWorkPlanes(previous, width, height) || !FitsWorkPlanes(current, width, height)) {
        return 1;
    }

    const int32_t top = PyramidTopLevel(width, height);
    ImageF32 levelFlow[kMaxPyramidLevel + 1];
    for (int32_t i = top; i >= 0; --i) {
        const PyramidLevel level = PyramidLevelOf(i, width, height);
        ImageF32& plane = i == 0 ? flow : ((i & 1) != 0 ? planes.levelFlowOdd : planes.levelFlowEven);
        plane.width = level.width;
        plane.height = level.height;
        if (i > 0) {
            plane.step = PackedStep(level.width, 2);
        }
        planes.level.step = PackedStep(level.width, 1);

        if (i < top) {
            // The coarser level's flow, resampled and doubled.
            ResizeFlow(levelFlow[i + 1], plane, 2.0f);
        } else if (top > 0) {
            for (int32_t y = 0; y < level.height; ++y) {
                float* row = plane.data + static_cast<ptrdiff_t>(y) * plane.step;
                for (int32_t x = 0; x < 2 * level.width; ++x) {
                    row[x] = 0.0f;
                }
            }
        }
        levelFlow[i] = plane;

        // Both images pass through the same planes: the previous one is
        // expanded completely before the current one is smoothed.
        FrameExpansions* heldPrevious = nullptr;
        FrameExpansions* heldCurrent = nullptr;
        if (origin != nullptr && i == 0) {
            heldPrevious = &ExpansionsOf(planes.reuse, true);
            heldCurrent = &ExpansionsOf(planes.reuse, false);
        }
        // The level's expansions, in the work planes (at level 0 with what
        // the reuse holds copied in).
        ImageF32 expansionPrev = planes.expansionPrev;
        ImageF32 expansionCur = planes.expansionCur;
        expansionPrev.step = PackedStep(level.width, kExpansionFields);
        expansionCur.step = expansionPrev.step;
        ImageF32 matrix = planes.matrix;
        matrix.step = PackedStep(level.width, kMatrixFields);
        ExpandRegion(previous, level, planes, expansionPrev, heldPrevious, origin);
        ExpandRegion(current, level, planes, expansionCur, heldCurrent, origin);

        // The expansions stay as they are for the level's matrix passes: one
        // plane check serves them all.
        LevelFacts facts{CheckMatrixPlanes(expansionPrev, expansionCur, plane.width, plane.height)};
        // Whether the matrix plane's values fit, which spares the flow rows
        // their range tests.
        facts.matrices = UpdateMatrices(expansionPrev, expansionCur, plane, 0, plane.height, matrix, facts);
        for (int32_t iteration = 0; iteration < kFlowIterations; ++iteration) {
            const int rebuild = iteration + 1 < kFlowIterations ? 1 : 0;
            facts.matrices = UpdateFlow(expansionPrev, expansionCur, plane, matrix, kFlowWindowSize, rebuild,
                                        planes.flowRowsScratch, facts);
        }
    }
    return 1;
}

}  // namespace

int ComputeFlowPyramid(const ImageU8& previous, const ImageU8& current, ImageF32& flow,
                       FlowWorkPlanes& planes) {
    return FlowPyramid(previous, current, flow, planes, nullptr);
}

int ComputeBoxFlow(const ImageU8& previous, const ImageU8& current, ImageF32& flow, FlowWorkPlanes& planes,
                   BoxOrigin origin) {
    return FlowPyramid(previous, current, flow, planes, &origin);
}

}  // namespace upflow
