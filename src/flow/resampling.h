// Bilinear resampling of float planes and of flow planes.
#pragma once

#include <cstdint>

#include "common/image.h"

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

// Whole grey level of a resampled value: cut toward zero to an unsigned
// integer, of which the low eight bits remain. Values that no 32-bit unsigned
// integer holds (NaN, negatives, 2^32 and above) give 0: below zero the cut is
// 0, and every float from 2^32 up is a multiple of 512.
uint32_t GreyLevelOf(float value);

}  // namespace upflow
