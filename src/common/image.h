// Shared types of the pipeline: image views, boxes and the frame geometry.
#pragma once

#include <cstddef>
#include <cstdint>

#include <upflow/frame_exchange.h>

namespace upflow {

inline constexpr int32_t kFrameWidth = UPFLOW_FRAME_WIDTH;    // 480
inline constexpr int32_t kFrameHeight = UPFLOW_FRAME_HEIGHT;  // 272
inline constexpr int32_t kFramePixels = kFrameWidth * kFrameHeight;
inline constexpr size_t kFrameBytes = UPFLOW_FRAME_BYTES;  // grey, one byte a pixel
// The flow field holds two floats per pixel (dx, then dy).
inline constexpr int32_t kFlowStep = 2 * kFrameWidth;  // 960 floats per row

// A plane or a region inside one. `step` counts elements of T (not bytes), so
// a region keeps its parent plane's step and points at its top-left element.
template <typename T>
struct ImageView {
    int32_t width = 0;
    int32_t height = 0;
    int32_t step = 0;
    T* data = nullptr;
};

using ImageU8 = ImageView<uint8_t>;
using ImageF32 = ImageView<float>;

// The region of a plane starting at column x, row y, `channels` elements a pixel.
template <typename T>
ImageView<T> Region(const ImageView<T>& plane, int32_t x, int32_t y, int32_t width,
                    int32_t height, int32_t channels = 1) {
    return ImageView<T>{width, height, plane.step, plane.data + y * plane.step + channels * x};
}

}  // namespace upflow
