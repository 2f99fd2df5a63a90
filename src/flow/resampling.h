// Bilinear resampling of float planes and of flow planes.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "kernels/resampling_kernels.h"

namespace upflow {

// Resamples src to the size the caller has set in dst.width and dst.height.
// Grids are aligned at their top-left corners: dst (x, y) samples src
// (x * srcWidth / dstWidth, y * srcHeight / dstHeight). Each value is cut to a
// whole grey level: toward zero, negatives and NaN to 0, low eight bits kept.
// Nothing is written for an empty destination or an empty source.
void ResizeBilinear(const ImageF32& src, ImageF32& dst);

// The same mapping for a flow plane (two floats per pixel, step in floats);
// both components are multiplied by factor and stored unrounded.
void ResizeFlow(const ImageF32& src, ImageF32& dst, float factor);

}  // namespace upflow
