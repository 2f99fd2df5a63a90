// Gaussian smoothing of an 8-bit region into a float plane.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace upflow {

// The blur keeps each of its two kernels in an array of this many coefficients,
// so a kernel may have at most kMaxKernelSize taps.
inline constexpr int32_t kKernelCapacity = 32;
inline constexpr int32_t kMaxKernelSize = 31;

// Writes n coefficients of a one-dimensional Gaussian that sum to 1 (nothing for
// n <= 0). Sizes 1, 3, 5 and 7 without a positive sigma take the small binomial
// rows; any other size without a positive sigma derives sigma from the size.
void GaussianKernel(int32_t n, float sigma, float* out);

// Separable blur, rows first, then columns. dst takes src's width, height and
// step, and gets width x height floats. Left and top edges mirror (-1 reads 1),
// right and bottom edges repeat the last sample.
//
// The row pass goes through the caller's scratch plane of kFramePixels floats
// (rowPass), reserved once, so a source larger than the frame (480 x 272), a
// missing scratch plane or a kernel size outside 1..31 is refused the way a
// blur without scratch memory fails: dst.width becomes 0 and no pixel is
// written. Lines shorter than the kernel are read with the mirrored
// position clamped to the last sample, so nothing outside the source is read.
void GaussianBlur(const ImageU8& src, ImageF32& dst, int32_t kx, int32_t ky, float sigmaX,
                  float sigmaY, float* rowPass);

}  // namespace upflow
