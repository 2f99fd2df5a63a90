// The flow rows' reference.
#include <cstdint>

#include "kernels/flow_rows_kernels.h"

namespace upflow {

// Each row starts from the column sums the row before left in col, so the rows must run in order,
// and a twin must keep each subtraction before its addition to round the same way.
void FlowRowsReference(const FlowRowsJob& job) {
    const int32_t width = job.width;
    const int32_t radius = job.radius;
    const float scale = job.scale;
    // The window starts one column left of pixel 0. With radius 2 it covers cells -3 to 1: cells
    // -3 to 0 all equal column 0, hence the factor 4, and the loop below adds column 1.
    const float edgeCount = static_cast<float>(radius + 2);
    const int32_t rowFloats = kMatrixFields * width;
    float* col = job.col;

    for (int32_t r = 0; r < job.rowCount; ++r) {
        // Slide the column sums down by one row.
        const float* entering = job.entering[r];
        const float* leaving = job.leaving[r];
        for (int32_t i = 0; i < rowFloats; ++i) {
            const float change = entering[i] - leaving[i];
            col[i] = col[i] + change;
        }
        // Ascending i matters: past the first cell, each copy reads one made earlier, as col[-6]
        // takes col[-1].
        for (int32_t i = 0; i < kMatrixFields * (radius + 1); ++i) {
            col[-1 - i] = col[kMatrixFields - 1 - i];
        }
        for (int32_t i = 0; i < kMatrixFields * (radius + 1); ++i) {
            col[rowFloats + i] = col[rowFloats + i - kMatrixFields];
        }

        // Window sums, slid along the row one column at a time.
        float sums[kMatrixFields];
        for (int32_t c = 0; c < kMatrixFields; ++c) {
            sums[c] = col[c] * edgeCount;
        }
        for (int32_t j = 1; j < radius; ++j) {
            for (int32_t c = 0; c < kMatrixFields; ++c) {
                sums[c] = sums[c] + col[kMatrixFields * j + c];
            }
        }

        float* f = job.flowRows[r];
        for (int32_t x = 0; x < width; ++x) {
            // With radius 2, pixel 0 takes in column 2 and drops border cell -3, the outermost one
            // laid above.
            const float* in = col + kMatrixFields * (x + radius);
            const float* out = col + kMatrixFields * (x - radius - 1);
            for (int32_t c = 0; c < kMatrixFields; ++c) {
                const float change = in[c] - out[c];
                sums[c] = sums[c] + change;
            }
            SolvePixel(sums, scale, f + 2 * x);
        }
    }
}

// The first row overwrites col, so its old contents don't matter; with one row the result is just
// that row scaled.
void ColumnStartReference(const ColumnStartJob& job) {
    const float* first = job.rows[0];
    for (int32_t i = 0; i < job.count; ++i) {
        job.col[i] = first[i] * job.firstScale;
    }
    for (int32_t r = 1; r < job.rowCount; ++r) {
        const float* row = job.rows[r];
        for (int32_t i = 0; i < job.count; ++i) {
            job.col[i] = job.col[i] + row[i];
        }
    }
}

}  // namespace upflow
