#include "flow/resampling.h"

#include <cstddef>

#include "common/kernel_dispatch.h"
#include "flow/flow_kernels.h"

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

// a * right + (1 - a) * left, where the right column (x1) and the left column
// (x0) are each blended between row y0 (weight 1 - b) and row y1 (weight b).
// pRC is the sample of row yR, column xC.
inline float Bilinear(float a, float b, float p00, float p01, float p10, float p11) {
    const float oneMinusA = 1.0f - a;
    const float oneMinusB = 1.0f - b;
    const float right1 = b * p11;
    const float right0 = oneMinusB * p01;
    const float right = right1 + right0;
    const float left1 = b * p10;
    const float left0 = oneMinusB * p00;
    const float left = left1 + left0;
    const float weightedRight = a * right;
    const float weightedLeft = oneMinusA * left;
    return weightedRight + weightedLeft;
}

}  // namespace

uint32_t GreyLevelOf(float value) {
    if (!(value > 0.0f) || value >= 4294967296.0f) {
        return 0;
    }
    return static_cast<uint32_t>(value) & 0xFFu;
}

void ResizeRowReference(const float* row0, const float* row1, float b, const ResampleColumns& columns,
                        int32_t count, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        const int32_t lower = columns.lower[i];
        const int32_t upper = columns.upper[i];
        const float value =
            Bilinear(columns.weight[i], b, row0[lower], row0[upper], row1[lower], row1[upper]);
        out[i] = static_cast<float>(GreyLevelOf(value));
    }
}

void ResizeFlowRowReference(const float* row0, const float* row1, float b,
                            const ResampleColumns& columns, int32_t count, float factor, float* out) {
    for (int32_t i = 0; i < count; ++i) {
        const int32_t c0 = 2 * columns.lower[i];
        const int32_t c1 = 2 * columns.upper[i];
        const float a = columns.weight[i];
        const float dx = Bilinear(a, b, row0[c0], row0[c1], row1[c0], row1[c1]);
        const float dy = Bilinear(a, b, row0[c0 + 1], row0[c1 + 1], row1[c0 + 1], row1[c1 + 1]);
        out[2 * i] = dx * factor;
        out[2 * i + 1] = dy * factor;
    }
}

namespace {

// The horizontal mapping is the same for every destination row, so it is
// worked out once per call for a stretch of up to kFrameWidth columns.
constexpr int32_t kColumnChunk = kFrameWidth;

struct ColumnTable {
    int32_t lower[kColumnChunk];
    int32_t upper[kColumnChunk];
    float weight[kColumnChunk];
};

void FillColumns(ColumnTable& table, int32_t x0, int32_t count, float ratio, int32_t n) {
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
    const ResampleColumns mapping{columns.lower, columns.upper, columns.weight};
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
    const ResampleColumns mapping{columns.lower, columns.upper, columns.weight};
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
