// Dense optical flow inside one region, coarse to fine.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "flow/expansion_reuse.h"

namespace upflow {

inline constexpr int32_t kMaxPyramidLevel = 3;   // levels above the full resolution
inline constexpr int32_t kMinLevelSide = 32;     // a level keeps both sides at least this long
inline constexpr int32_t kFlowWindowSize = 15;
inline constexpr int32_t kFlowIterations = 3;

// Size and smoothing of one pyramid level of a width x height region.
struct PyramidLevel {
    int32_t width;
    int32_t height;
    int32_t kernelSize;
    float sigma;  // 0 on level 0: the fixed three-tap kernel
};

// The coarsest level computed for a region: the largest level, at most
// kMaxPyramidLevel, on which both sides keep kMinLevelSide pixels.
int32_t PyramidTopLevel(int32_t width, int32_t height);

// Parameters of level `level` (held to 0 .. kMaxPyramidLevel) of a region.
PyramidLevel PyramidLevelOf(int32_t level, int32_t width, int32_t height);

// The work planes of the flow, each sized for the whole frame. Their storage
// is static and allocated once; the views (step and data fixed by
// InitFlowWorkBuffers, width and height set per level) belong to whoever
// holds the record, normally the pipeline context.
struct FlowWorkPlanes {
    ImageF32 blurred;        // smoothed region, one image at a time
    ImageF32 level;          // smoothed region resampled to a coarser level
    ImageF32 expansionPrev;  // expansion of the previous image
    ImageF32 expansionCur;   // expansion of the current image
    ImageF32 matrix;         // per-pixel systems of the flow update
    ImageF32 levelFlowEven;  // flow of level 2
    ImageF32 levelFlowOdd;   // flow of levels 1 and 3
    float* blurRowPass;      // the blur's row pass, kFramePixels floats
    float* flowRowsScratch;  // the flow rows', kFlowRowsScratchFloats floats
    ExpansionReuse reuse;    // level-0 expansions kept across boxes and frames
};

// Points the work planes at the static storage. Returns 1. Called once at
// start-up.
int InitFlowWorkBuffers(FlowWorkPlanes& planes);

// The displacement (dx, dy) of every pixel of the previous region to its place
// in the current region, written into the flow region (two floats per pixel).
// A region computed on one level only starts from the flow the caller hands
// over; with coarser levels the flow starts from zero at the top level.
// Returns 1. Not reentrant on the same work planes.
//
// Refused, with the flow region left as it is: work planes that were never set
// up, sizes that differ between the three regions, an empty region, one larger
// than the frame (480 x 272), or 8-bit regions whose rows (step) would not fit
// the frame-sized work planes.
int ComputeFlowPyramid(const ImageU8& previous, const ImageU8& current, ImageF32& flow,
                       FlowWorkPlanes& planes);

// Where a box stands in the frame.
struct BoxOrigin {
    int32_t x;
    int32_t y;
};

// ComputeFlowPyramid for a box of the frame being processed, whose regions
// stand at `origin` in the previous-frame plane and the current frame: the
// same flow, with the level-0 expansions of both images taken from and added
// to the planes' reuse (the driver counts the frames with BeginReuseFrame).
int ComputeBoxFlow(const ImageU8& previous, const ImageU8& current, ImageF32& flow, FlowWorkPlanes& planes,
                   BoxOrigin origin);

}  // namespace upflow
