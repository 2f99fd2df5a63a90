#include "flow/flow_update.h"

#include <cstddef>

#include "kernels/kernel_dispatch.h"
#include "kernels/flow_kernels.h"
#include "flow/polynomial_expansion.h"

namespace upflow {
namespace {

inline const float* PixelAt(const ImageF32& plane, int32_t x, int32_t y, int32_t channels) {
    return plane.data + static_cast<ptrdiff_t>(y) * plane.step + static_cast<ptrdiff_t>(channels) * x;
}

// Weight of a pixel at distance d from an edge; positions outside the plane
// (negative distances) count as interior.
inline float WeightAtDistance(int32_t d) {
    return d >= 0 && d < kBorderBand ? BorderWeights[d] : 1.0f;
}

// count copies of v from p on: a loop of plain stores, which the compiler
// may vectorise (no arithmetic).
inline void FillFloats(float* p, int32_t count, float v) {
    for (int32_t i = 0; i < count; ++i) {
        p[i] = v;
    }
}

}  // namespace

RangeFact CheckMatrixPlanes(const ImageF32& r0, const ImageF32& r1, int32_t width, int32_t height) {
    const MatrixPlaneCheckKernel check = ActiveKernels().flow.matrixPlaneCheck;
    if (check == nullptr) {
        return RangeFact::kHolds;
    }
    return Checked(check(r0.data, r0.step, width, height) && check(r1.data, r1.step, width, height));
}

RangeFact UpdateMatrices(const ImageF32& r0, const ImageF32& r1, const ImageF32& flow, int32_t y0, int32_t y1,
                         ImageF32& m, LevelFacts facts) {
    const int32_t width = flow.width;
    const int32_t height = flow.height;
    m.width = width;
    m.height = height;
    const int32_t first = y0 > 0 ? y0 : 0;
    const int32_t end = y1 < height ? y1 : height;
    if (first >= end || width < 1) {
        return RangeFact::kHolds;  // nothing written, nothing checked
    }
    if (facts.planes == RangeFact::kUnknown) {
        facts.planes = CheckMatrixPlanes(r0, r1, width, height);
    }

    // The border scale is ((wl * wr) * wt) * wb. The product wl * wr is the
    // same in every row, and it is the whole scale outside the border band of
    // rows (1 for the interior). The chunks keep any width within the tables.
    const MatrixRowKernel matrixRow = ActiveKernels().flow.matrixRow;
    const MatrixRowSource source{r1.data, r1.step, width, height, facts.planes};
    bool fit = true;
    alignas(64) float columnScale[kFrameWidth];
    alignas(64) float rowScale[kFrameWidth];
    for (int32_t x0 = 0; x0 < width; x0 += kFrameWidth) {
        const int32_t x1 = width - x0 < kFrameWidth ? width : x0 + kFrameWidth;
        // Indexed by x - x0, as the kernel takes them. Only the border band
        // of columns has weights; between them wl * wr is 1 * 1, so those
        // cells are filled with the product's value, and a border row's cells
        // there with (1 * wt) * wb, that is wt * wb.
        const int32_t inner0 = kBorderBand < x0 ? x0 : (kBorderBand < x1 ? kBorderBand : x1);
        const int32_t right = width - kBorderBand;
        const int32_t inner1 = right < inner0 ? inner0 : (right < x1 ? right : x1);
        auto columnWeight = [width](int32_t x) {
            const float wl = x < kBorderBand ? WeightAtDistance(x) : 1.0f;
            const float wr = x >= width - kBorderBand ? WeightAtDistance(width - 1 - x) : 1.0f;
            return wl * wr;
        };
        for (int32_t x = x0; x < inner0; ++x) {
            columnScale[x - x0] = columnWeight(x);
        }
        FillFloats(columnScale + (inner0 - x0), inner1 - inner0, 1.0f);
        for (int32_t x = inner1; x < x1; ++x) {
            columnScale[x - x0] = columnWeight(x);
        }
        for (int32_t y = first; y < end; ++y) {
            const float* r0Row = PixelAt(r0, 0, y, kExpansionFields);
            const float* flowRow = PixelAt(flow, 0, y, 2);
            float* out = m.data + static_cast<ptrdiff_t>(y) * m.step;
            const float* scale = columnScale;
            if (y < kBorderBand || y >= height - kBorderBand) {
                const float wt = y < kBorderBand ? WeightAtDistance(y) : 1.0f;
                const float wb = y >= height - kBorderBand ? WeightAtDistance(height - 1 - y) : 1.0f;
                auto borderWeight = [&columnScale, x0, wt, wb](int32_t x) {
                    const float lrt = columnScale[x - x0] * wt;
                    return lrt * wb;
                };
                for (int32_t x = x0; x < inner0; ++x) {
                    rowScale[x - x0] = borderWeight(x);
                }
                FillFloats(rowScale + (inner0 - x0), inner1 - inner0, wt * wb);
                for (int32_t x = inner1; x < x1; ++x) {
                    rowScale[x - x0] = borderWeight(x);
                }
                scale = rowScale;
            }
            fit = Holds(matrixRow(source, r0Row, flowRow, y, x0, x1, scale, out)) && fit;
        }
    }
    return fit ? RangeFact::kHolds : RangeFact::kUnknown;
}

int32_t MinBandRows(int32_t windowSize, int32_t width) {
    const int32_t rows = width > 0 ? 1024 / width : 1024;
    return windowSize > rows ? windowSize : rows;
}

int32_t FlowBandEnd(int32_t y, int32_t height, int32_t windowSize, int32_t minBandRows,
                    int32_t bandStart) {
    const int32_t end = y == height - 1 ? height : y - windowSize;
    if (end == height || end >= bandStart + minBandRows) {
        return end;
    }
    return -1;
}

namespace {

// Whether UpdateFlow refuses the plane and window (see flow_update.h).
bool FlowRefused(const ImageF32& flow, int32_t windowSize, const float* scratch) {
    const int32_t width = flow.width;
    if (width < 1 || flow.height < 1 || windowSize < 1 || width > kColumnSumCells - 2 || scratch == nullptr) {
        return true;
    }
    return windowSize / 2 + 1 > (kColumnSumCells - width) / 2;
}

}  // namespace

RangeFact UpdateFlow(const ImageF32& r0, const ImageF32& r1, ImageF32& flow, ImageF32& m, int32_t windowSize,
                     int update, float* scratch, LevelFacts facts) {
    if (FlowRefused(flow, windowSize, scratch)) {
        return facts.matrices;  // m untouched
    }
    // Only a rebuild reads the expansions; the check, when the caller has
    // not made it, serves all its bands.
    if (update != 0 && facts.planes == RangeFact::kUnknown) {
        facts.planes = CheckMatrixPlanes(r0, r1, flow.width, flow.height);
    }
    const int32_t width = flow.width;
    const int32_t height = flow.height;
    const int32_t radius = windowSize / 2;
    const int32_t minBandRows = MinBandRows(windowSize, width);
    const float scale = 1.0f / static_cast<float>(windowSize * windowSize);
    const float edgeCount = static_cast<float>(radius + 2);

    // Per column, the sum of m over the rows of the window; radius + 1 cells
    // either side of the plane repeat the edge columns.
    alignas(64) float columnSums[kColumnSumCells * kMatrixFields];
    float* col = columnSums + kMatrixFields * (radius + 1);
    const int32_t rowFloats = kMatrixFields * width;

    auto matrixRow = [&m, height](int32_t y) {
        const int32_t row = y < 0 ? 0 : (y > height - 1 ? height - 1 : y);
        return static_cast<const float*>(m.data + static_cast<ptrdiff_t>(row) * m.step);
    };

    // Start: the first row stands for the rows above the plane. radius + 1
    // is below kColumnSumCells / 2 (FlowRefused).
    const float* startRows[kColumnSumCells / 2];
    const int32_t startCount = radius > 1 ? radius : 1;
    for (int32_t r = 0; r < startCount; ++r) {
        startRows[r] = matrixRow(r);
    }
    ActiveKernels().flow.columnStart(ColumnStartJob{col, startRows, startCount, rowFloats, edgeCount, facts.matrices});

    // The rows are solved in blocks. A band of m rebuilt after row y ends
    // windowSize rows above it, so it only touches rows that every running sum
    // of the block and of the blocks before has already taken out: rebuilding
    // after the whole block gives the same bits as after each row.
    const FlowRowsKernel flowRows = ActiveKernels().flow.flowRows;
    const float* entering[kFlowRowBlock];
    const float* leaving[kFlowRowBlock];
    float* flowOut[kFlowRowBlock];
    int32_t bandStart = 0;
    // Whether the rows rebuilt so far fit; rows that are rebuilt have left
    // every running sum, so this call reads none of them.
    RangeFact rebuilt = RangeFact::kHolds;
    for (int32_t y = 0; y < height; y += kFlowRowBlock) {
        const int32_t count = height - y < kFlowRowBlock ? height - y : kFlowRowBlock;
        for (int32_t r = 0; r < count; ++r) {
            entering[r] = matrixRow(y + r + radius);
            leaving[r] = matrixRow(y + r - radius - 1);
            flowOut[r] = flow.data + static_cast<ptrdiff_t>(y + r) * flow.step;
        }
        flowRows(FlowRowsJob{col, entering, leaving, flowOut, count, width, radius, scale, scratch, facts.matrices});

        if (update != 0) {
            for (int32_t r = 0; r < count; ++r) {
                const int32_t bandEnd =
                    FlowBandEnd(y + r, height, windowSize, minBandRows, bandStart);
                if (bandEnd >= 0) {
                    rebuilt = Both(UpdateMatrices(r0, r1, flow, bandStart, bandEnd, m, LevelFacts{facts.planes}), rebuilt);
                    bandStart = bandEnd;
                }
            }
        }
    }
    // Without a rebuild m is as it came.
    return update != 0 ? rebuilt : facts.matrices;
}

}  // namespace upflow
