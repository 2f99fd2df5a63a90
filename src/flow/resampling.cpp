#include "flow/resampling.h"

#include <cstddef>

#include "kernels/kernel_dispatch.h"
#include "kernels/flow_kernels.h"

namespace upflow {
namespace {

// Where destination index d lands on a source axis of n samples: the lower
// neighbour, the upper neighbour (held at the last sample) and the weight of
// the upper one.
struct AxisSample {
    int32_t lower;
    int32_t upper;
    float weight;
};

inline AxisSample SampleAxis(int32_t d, float ratio, int32_t n) {
    const float position = static_cast<float>(d) * ratio;
    // position < n by construction; the test keeps the cut defined whatever
    // rounding does, and gives the same index as the cut wherever position < n.
    const float last = static_cast<float>(n - 1);
    const int32_t lower = position < last ? static_cast<int32_t>(position) : n - 1;
    const float weight = position - static_cast<float>(lower);
    const int32_t upper = lower + 1 < n ? lower + 1 : n - 1;
    return AxisSample{lower, upper, weight};
}


// The horizontal mapping is the same for every destination row, so it is
// worked out once per call for a stretch of up to kFrameWidth columns.
constexpr int32_t kColumnChunk = kFrameWidth;

struct ColumnTable {
    int32_t lower[kColumnChunk];
    int32_t upper[kColumnChunk];
    float weight[kColumnChunk];
    ColumnNotes notes;
};

void FillColumns(ColumnTable& table, int32_t x0, int32_t count, float ratio, int32_t n) {
    table.notes = ColumnNotes{};
    for (int32_t i = 0; i < count; ++i) {
        const AxisSample s = SampleAxis(x0 + i, ratio, n);
        table.lower[i] = s.lower;
        table.upper[i] = s.upper;
        table.weight[i] = s.weight;
    }
}

}  // namespace

void ResizeBilinear(const ImageF32& src, ImageF32& dst) {
    if (dst.width <= 0 || dst.height <= 0 || src.width <= 0 || src.height <= 0) {
        return;
    }
    const float ratioX = static_cast<float>(src.width) / static_cast<float>(dst.width);
    const float ratioY = static_cast<float>(src.height) / static_cast<float>(dst.height);
    const ResizeRowKernel resizeRow = ActiveKernels().flow.resizeRow;
    ColumnTable columns;
    const ResampleColumns mapping{columns.lower, columns.upper, columns.weight, &columns.notes};
    for (int32_t x0 = 0; x0 < dst.width; x0 += kColumnChunk) {
        const int32_t count = dst.width - x0 < kColumnChunk ? dst.width - x0 : kColumnChunk;
        FillColumns(columns, x0, count, ratioX, src.width);
        for (int32_t y = 0; y < dst.height; ++y) {
            const AxisSample sy = SampleAxis(y, ratioY, src.height);
            resizeRow(src.data + static_cast<ptrdiff_t>(sy.lower) * src.step,
                      src.data + static_cast<ptrdiff_t>(sy.upper) * src.step, sy.weight, mapping, count,
                      dst.data + static_cast<ptrdiff_t>(y) * dst.step + x0);
        }
    }
}

void ResizeFlow(const ImageF32& src, ImageF32& dst, float factor) {
    if (dst.width <= 0 || dst.height <= 0 || src.width <= 0 || src.height <= 0) {
        return;
    }
    const float ratioX = static_cast<float>(src.width) / static_cast<float>(dst.width);
    const float ratioY = static_cast<float>(src.height) / static_cast<float>(dst.height);
    const ResizeFlowRowKernel resizeFlowRow = ActiveKernels().flow.resizeFlowRow;
    ColumnTable columns;
    const ResampleColumns mapping{columns.lower, columns.upper, columns.weight, &columns.notes};
    for (int32_t x0 = 0; x0 < dst.width; x0 += kColumnChunk) {
        const int32_t count = dst.width - x0 < kColumnChunk ? dst.width - x0 : kColumnChunk;
        FillColumns(columns, x0, count, ratioX, src.width);
        for (int32_t y = 0; y < dst.height; ++y) {
            const AxisSample sy = SampleAxis(y, ratioY, src.height);
            resizeFlowRow(src.data + static_cast<ptrdiff_t>(sy.lower) * src.step,
                          src.data + static_cast<ptrdiff_t>(sy.upper) * src.step, sy.weight, mapping, count,
                          factor, dst.data + static_cast<ptrdiff_t>(y) * dst.step + 2 * x0);
        }
    }
}

}  // namespace upflow
