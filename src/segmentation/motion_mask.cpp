#include "segmentation/motion_mask.h"

#include <cstring>

#include "kernels/kernel_dispatch.h"

namespace upflow {
namespace {

inline const uint8_t* RowAt(const ImageU8& plane, int32_t y) {
    return plane.data + static_cast<intptr_t>(y) * plane.step;
}

inline uint8_t* RowAt(ImageU8& plane, int32_t y) {
    return plane.data + static_cast<intptr_t>(y) * plane.step;
}

// A filter's rows: each output row sees the source rows above and below it,
// or null at the plane's first and last row.
void FilterRows(WindowRowFn rowKernel, const ImageU8& src, ImageU8& dst) {
    dst.width = src.width;
    dst.height = src.height;
    if (src.width < 1 || src.height < 1) return;
    for (int32_t y = 0; y < src.height; ++y) {
        const uint8_t* above = y > 0 ? RowAt(src, y - 1) : nullptr;
        const uint8_t* below = y < src.height - 1 ? RowAt(src, y + 1) : nullptr;
        rowKernel(above, RowAt(src, y), below, RowAt(dst, y), src.width);
    }
}

}  // namespace

void BuildMotionMask(const ImageU8& current, const ImageU8& previous, ImageU8& motionMask,
                     MotionMaskState& state) {
    if (!state.seenFrame) {
        // No previous frame yet: nothing can have moved.
        state.seenFrame = true;
        if (current.step > 0 && current.height > 0) {
            std::memset(motionMask.data, 0,
                        static_cast<size_t>(current.step) * static_cast<size_t>(current.height));
        }
        return;
    }
    if (current.width < 1 || current.width > kFilterRowCapacity || current.height < 1 ||
        current.height > kMaskRowCapacity) {
        DifferenceMask(previous, current, motionMask);
        MajorityFilter3x3(motionMask, state.scratch);
        Dilate3x3(state.scratch, motionMask);
        return;
    }
    // The same three steps, row by row, but rows that can only be empty are
    // not computed: most of a frame does not move. A majority row whose
    // window holds no changed pixel is empty; it is not written, and the
    // dilation reads a row of zeros in its place. A dilation row whose window
    // holds no kept pixel is empty; the mask row already holds zeros when its
    // difference row had no change, and is cleared otherwise.
    static const uint8_t kZeroRow[kFilterRowCapacity] = {};
    const SegmentationKernels& kernels = ActiveKernels().segmentation;
    const int32_t width = current.width;
    const int32_t height = current.height;
    ImageU8& scratch = state.scratch;
    motionMask.width = width;
    motionMask.height = height;
    scratch.width = width;
    scratch.height = height;

    bool changed[kMaskRowCapacity];  // the difference row has a set pixel
    bool kept[kMaskRowCapacity];     // the majority row has a set pixel
    for (int32_t y = 0; y < height; ++y) {
        changed[y] = kernels.differenceRow(RowAt(previous, y), RowAt(current, y), RowAt(motionMask, y), width);
    }
    for (int32_t y = 0; y < height; ++y) {
        const bool above = y > 0;
        const bool below = y < height - 1;
        const bool any = changed[y] || (above && changed[y - 1]) || (below && changed[y + 1]);
        kept[y] = any && kernels.majorityRow(above ? RowAt(motionMask, y - 1) : nullptr, RowAt(motionMask, y),
                                             below ? RowAt(motionMask, y + 1) : nullptr, RowAt(scratch, y),
                                             width);
    }
    const auto keptRow = [&](int32_t y) -> const uint8_t* { return kept[y] ? RowAt(scratch, y) : kZeroRow; };
    for (int32_t y = 0; y < height; ++y) {
        const bool above = y > 0;
        const bool below = y < height - 1;
        if (kept[y] || (above && kept[y - 1]) || (below && kept[y + 1])) {
            kernels.dilateRow(above ? keptRow(y - 1) : nullptr, keptRow(y), below ? keptRow(y + 1) : nullptr,
                              RowAt(motionMask, y), width);
        } else if (changed[y]) {
            std::memset(RowAt(motionMask, y), 0, static_cast<size_t>(width));
        }
    }
}

void DifferenceMask(const ImageU8& previous, const ImageU8& current, ImageU8& mask) {
    mask.width = current.width;
    mask.height = current.height;
    if (current.width < 1) return;
    const DifferenceRowFn differenceRow = ActiveKernels().segmentation.differenceRow;
    for (int32_t y = 0; y < current.height; ++y) {
        differenceRow(RowAt(previous, y), RowAt(current, y), RowAt(mask, y), current.width);
    }
}

int MajorityFilter3x3(const ImageU8& src, ImageU8& dst) {
    FilterRows(ActiveKernels().segmentation.majorityRow, src, dst);
    return 1;
}

int Dilate3x3(const ImageU8& src, ImageU8& dst) {
    FilterRows(ActiveKernels().segmentation.dilateRow, src, dst);
    return 1;
}

}  // namespace upflow
