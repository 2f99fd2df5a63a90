#include "kernel_census.h"

#include <cstddef>

namespace upflow::census {
namespace {

KernelCensus gCounted;

void Count(Family family, int64_t elements, const FloorCount& floor) {
    FamilyCount& f = gCounted.family[static_cast<int32_t>(family)];
    ++f.calls;
    f.elements += elements;
    f.floor = f.floor + floor;
}

}  // namespace

const char* FamilyName(Family family) {
    switch (family) {
        case Family::kBlurRow: return "blur row";
        case Family::kBlurColumn: return "blur column";
        case Family::kResizeRow: return "resize row";
        case Family::kResizeFlowRow: return "resize flow row";
        case Family::kExpansionRow: return "expansion row";
        case Family::kMatrixRow: return "matrix row";
        case Family::kFlowRows: return "flow rows";
        case Family::kDifferenceRow: return "difference row";
        case Family::kMajorityRow: return "majority row";
        case Family::kDilateRow: return "dilate row";
        case Family::kFirstSet: return "first set";
        case Family::kClearFloats: return "clear floats";
        case Family::kCopyBytes: return "copy bytes";
    }
    return "unknown";
}

FloorCount operator+(const FloorCount& a, const FloorCount& b) {
    return FloorCount{a.single + b.single, a.dbl + b.dbl, a.conversions + b.conversions, a.bytes + b.bytes};
}

double FloorInstructions(const FloorCount& count) {
    return static_cast<double>(count.single) / 4.0 + static_cast<double>(count.dbl) +
           static_cast<double>(count.conversions) + static_cast<double>(count.bytes) / 16.0;
}

// --- The floors, one per family -------------------------------------------
//
// Each follows the family's reference (src/flow/*.cpp, and the per-pixel steps
// in polynomial_expansion.h and flow_update.h) operation by operation. Work
// that a row's pixels share is counted once per call: the kernel is handed
// only this row, so that is as far as it can share.

// Blur row pass: each output is a sum from 0 of 2 radius + 1 products taken
// in tap order, one multiply-accumulate per tap (from a zeroed accumulator the
// first is the order's 0 + product). Each of the row's samples is converted
// to float once; the border positions repeat converted samples.
FloorCount BlurRowFloor(int32_t width, int32_t radius) {
    const int64_t taps = 2 * static_cast<int64_t>(radius) + 1;
    return FloorCount{.single = static_cast<int64_t>(width) * (taps + 1)};
}

// Blur column pass: the same chain of multiply-accumulates per output, one
// per tap.
FloorCount BlurColumnFloor(int32_t tapCount, int32_t width) {
    return FloorCount{.single = static_cast<int64_t>(width) * tapCount};
}

// A bilinear sample (Bilinear in resampling.cpp) past its 1 - a: right = b p11,
// then + (1 - b) p01 as a multiply-accumulate; left the same; a right, then
// + (1 - a) left. 1 - b is the row's, once a call.
constexpr int64_t kBlendOps = 6;

// Resize row, per column: 1 - a, the sample, then its grey level: the cut to
// an unsigned integer (NEON's saturating conversion already gives 0 for what
// is not above 0), the test against 2^32 that sends larger values to 0, and
// the conversion back to float. The low eight bits are integer work, not
// counted.
FloorCount ResizeRowFloor(int32_t count) {
    return FloorCount{.single = static_cast<int64_t>(count) * (1 + kBlendOps + 3) + 1};
}

// Resize flow row, per column: 1 - a, then for each of the two components the
// sample and its product with the factor.
FloorCount ResizeFlowRowFloor(int32_t count) {
    return FloorCount{.single = static_cast<int64_t>(count) * (1 + 2 * (kBlendOps + 1)) + 1};
}

// Expansion row, per pixel of the row:
//   vertical moments of its column (ExpansionColumnMoments): the centre times
//   g[0], then for each of the 5 offsets the sum and the difference of the two
//   rows and three multiply-accumulates: 1 + 5 x 5 = 26 single;
//   horizontal pass (ExpansionPixel): the three start products (3), and for
//   each offset P + Q, P - Q, its product, and the sum, the difference and
//   the product of q1 and of q2 (9): 3 + 5 x 9 = 48 single;
//   the six double accumulators: per offset b1 and b4 each one
//   multiply-accumulate of the widened t, b2, b3, b5 and b6 each one sum:
//   5 x 6 = 30 double;
//   the coefficients: ry, rx and rxy one product each, b1 ig03 once, and
//   b5 ig33 and b4 ig33 each added to a copy of it by multiply-accumulate
//   (the copy is a move): 6 double;
//   widened to double: the 3 start products, and per offset t and the four
//   single products (5): 3 + 5 x 5 = 28; rounded back to float: the 5
//   coefficients; 33 conversions.
// And once a call: g[1..5] and xxg[1..5] widened to double (10 conversions).
FloorCount ExpansionRowFloor(int32_t width) {
    const int64_t w = width;
    return FloorCount{.single = w * (26 + 48), .dbl = w * (30 + 6), .conversions = w * 33 + 10};
}

// Matrix row, per pixel (MatrixRowReference):
//   always: x to float, px = x + dx, py = y + dy, the four comparisons that
//   tell whether the target's neighbourhood lies in the plane (7);
//   inside: the cuts of px and py and their conversions back (4), fx, fy,
//   1 - fx, 1 - fy (4), the four weights (4), per field of the five one
//   product and three multiply-accumulates (20), the three sums with R0 and
//   their halves or quarter (6): 38; residual: ayy dy, then + axy dx, the
//   difference with R0's linear term, then + its half, for each of ey and
//   ex: 8;
//   outside: R0's axy halved (1); residual as above, but R0's linear term
//   is taken whole (its difference with 0 changes no bit): 3 for each: 7;
//   scaled pixels: ey, ex, ayy, axx, axy times the scale (5);
//   the five fields: axy^2 once, with ayy^2 and axx^2 each added to a copy
//   of it by multiply-accumulate (3), ayy + axx and its product (2), ayy ey
//   then + axy ex, axy ey then + axx ex (4): 9.
// And once a call: y, w - 1 and h - 1 to float (3).
FloorCount MatrixRowFloor(int32_t inside, int32_t outside, int32_t scaled) {
    const int64_t always = 7 + 9;
    return FloorCount{.single = inside * (always + 38 + 8) + outside * (always + 1 + 6) +
                                static_cast<int64_t>(scaled) * 5 + 3};
}

// Flow rows, per row of `width` pixels:
//   the column sums slid by one row: a difference and a sum per float (10 a
//   pixel);
//   the window's start: five products with the edge count, then radius - 1
//   column sums added per field;
//   per pixel: the window slid by one column (10), the five products with the
//   scale, det = syy sxx, then - sxy sxy, nx and ny the same way (2 each), and
//   the two products with the inverse: 23 single; det + 0.001 and the
//   division (2 double); det widened and the inverse rounded (2 conversions).
// And once a call: the edge count to float (1).
FloorCount FlowRowsFloor(int32_t rowCount, int32_t width, int32_t radius) {
    const int64_t w = width;
    const int64_t start = 5 + 5 * (radius > 1 ? radius - 1 : 0);
    return FloorCount{.single = rowCount * (w * (10 + 23) + start) + 1,
                      .dbl = rowCount * w * 2,
                      .conversions = rowCount * w * 2};
}

// Difference row, per byte: |previous - current|, the comparison with the
// threshold, and the OR that tells whether any pixel changed.
FloorCount DifferenceRowFloor(int32_t width) {
    return FloorCount{.bytes = static_cast<int64_t>(width) * 3};
}

// Majority row, per byte: whether each of the window's rows is set (rows), the
// rows' counts added (rows - 1), the neighbour columns' counts added (2), the
// comparison with half the window, and the OR for any set output.
FloorCount MajorityRowFloor(int32_t rows, int32_t width) {
    return FloorCount{.bytes = static_cast<int64_t>(width) * (2 * rows + 3)};
}

// Dilate row, per byte: the window's rows ORed (rows - 1), the neighbour
// columns ORed (2), and the OR for any set output.
FloorCount DilateRowFloor(int32_t rows, int32_t width) {
    return FloorCount{.bytes = static_cast<int64_t>(width) * (rows + 2)};
}

// First set: one test per byte looked at.
FloorCount FirstSetFloor(int32_t scanned) {
    return FloorCount{.bytes = scanned};
}

// --- The counting entries ----------------------------------------------------

namespace {

void BlurRow(const uint8_t* src, int32_t width, const float* taps, int32_t radius, RangeFact tapsFact, float* out) {
    Count(Family::kBlurRow, width, BlurRowFloor(width, radius));
    BlurRowReference(src, width, taps, radius, tapsFact, out);
}

void BlurColumn(const float* const* rows, const float* taps, int32_t tapCount, int32_t width, RangeFact rowPass,
                float* out) {
    Count(Family::kBlurColumn, width, BlurColumnFloor(tapCount, width));
    BlurColumnReference(rows, taps, tapCount, width, rowPass, out);
}

void ResizeRow(const float* row0, const float* row1, float b, const ResampleColumns& columns, int32_t count,
               float* out) {
    Count(Family::kResizeRow, count, ResizeRowFloor(count));
    ResizeRowReference(row0, row1, b, columns, count, out);
}

void ResizeFlowRow(const float* row0, const float* row1, float b, const ResampleColumns& columns, int32_t count,
                   float factor, float* out) {
    Count(Family::kResizeFlowRow, count, ResizeFlowRowFloor(count));
    ResizeFlowRowReference(row0, row1, b, columns, count, factor, out);
}

void ExpansionRow(const float* const* rows, int32_t width, int32_t x0, int32_t x1, const ExpansionConstants& k,
                  float* out) {
    const int32_t pixels = x1 > x0 ? x1 - x0 : 0;
    Count(Family::kExpansionRow, pixels, ExpansionRowFloor(pixels));
    ExpansionRowReference(rows, width, x0, x1, k, out);
}

RangeFact MatrixRow(const MatrixRowSource& source, const float* r0Row, const float* flowRow, int32_t y, int32_t x0,
               int32_t x1, const float* scale, float* out) {
    // Which pixels take the inside rule, by the reference's own test.
    const float lastX = static_cast<float>(source.width - 1);
    const float lastY = static_cast<float>(source.height - 1);
    int32_t inside = 0;
    int32_t scaled = 0;
    for (int32_t x = x0; x < x1; ++x) {
        const float px = static_cast<float>(x) + flowRow[2 * x];
        const float py = static_cast<float>(y) + flowRow[2 * x + 1];
        inside += px >= 0.0f && px < lastX && py >= 0.0f && py < lastY;
        scaled += scale[x - x0] != 1.0f;
    }
    const int32_t pixels = x1 > x0 ? x1 - x0 : 0;
    Count(Family::kMatrixRow, pixels, MatrixRowFloor(inside, pixels - inside, scaled));
    return MatrixRowReference(source, r0Row, flowRow, y, x0, x1, scale, out);
}

void FlowRows(const FlowRowsJob& job) {
    Count(Family::kFlowRows, static_cast<int64_t>(job.rowCount) * job.width,
          FlowRowsFloor(job.rowCount, job.width, job.radius));
    FlowRowsReference(job);
}

bool DifferenceRow(const uint8_t* previous, const uint8_t* current, uint8_t* out, int32_t width) {
    Count(Family::kDifferenceRow, width, DifferenceRowFloor(width));
    return DifferenceRowReference(previous, current, out, width);
}

int32_t WindowRows(const uint8_t* above, const uint8_t* below) {
    return 1 + (above != nullptr) + (below != nullptr);
}

bool MajorityRow(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out, int32_t width) {
    Count(Family::kMajorityRow, width, MajorityRowFloor(WindowRows(above, below), width));
    return MajorityRowReference(above, middle, below, out, width);
}

bool DilateRow(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out, int32_t width) {
    Count(Family::kDilateRow, width, DilateRowFloor(WindowRows(above, below), width));
    return DilateRowReference(above, middle, below, out, width);
}

int32_t FirstSet(const uint8_t* row, int32_t from, int32_t width) {
    const int32_t found = FirstSetReference(row, from, width);
    const int32_t start = from < 0 ? 0 : from;
    const int32_t end = found < width ? found + 1 : width;
    const int32_t scanned = end > start ? end - start : 0;
    Count(Family::kFirstSet, scanned, FirstSetFloor(scanned));
    return found;
}

void ClearFloats(float* data, size_t count) {
    Count(Family::kClearFloats, static_cast<int64_t>(count), FloorCount{});
    ClearFloatsReference(data, count);
}

void CopyBytes(uint8_t* to, const uint8_t* from, size_t count) {
    Count(Family::kCopyBytes, static_cast<int64_t>(count), FloorCount{});
    CopyBytesReference(to, from, count);
}

}  // namespace

Kernels CountingKernels() {
    Kernels k;
    k.flow = FlowKernels{BlurRow, BlurColumn, ResizeRow, ResizeFlowRow, ExpansionRow, nullptr, MatrixRow, nullptr,
                         FlowRows, ColumnStartReference};
    k.segmentation = SegmentationKernels{DifferenceRow, MajorityRow, DilateRow, FirstSet};
    k.plane = PlaneKernels{ClearFloats, CopyBytes};
    return k;
}

const KernelCensus& Counted() { return gCounted; }

void ResetCounted() { gCounted = KernelCensus{}; }

}  // namespace upflow::census
