// The kernel census: which row kernels a run calls, on how much, and the
// least arithmetic the pinned order of operations leaves for that work on the
// camera's processor (ARMv7 with NEON), the floor that scripts/arm-insns.sh
// sets the measured instructions against.
//
// The pipeline's control flow (boxes, levels, rows, the calls through the
// kernel table) is the same on every target for the same frames: only what
// happens inside a kernel differs. So the census runs natively, with a table
// whose entries count each call from its arguments and then run the
// reference.
//
// Everything that knows a kernel's signature lives here: the per-call floors
// (kernel_census.cpp, one formula per family) and the counting entries. A
// change of a kernel's arguments is adapted in this file pair alone.
#pragma once

#include <cstdint>

#include "kernels/kernel_dispatch.h"

namespace upflow::census {

enum class Family : int32_t {
    kBlurRow,
    kBlurColumn,
    kResizeRow,
    kResizeFlowRow,
    kExpansionRow,
    kMatrixRow,
    kFlowRows,
    kDifferenceRow,
    kMajorityRow,
    kDilateRow,
    kFirstSet,
    kClearFloats,
    kCopyBytes,
};
inline constexpr int32_t kFamilyCount = 13;

// The family's name as scripts/arm-insns.sh prints it ("blur row", ...).
const char* FamilyName(Family family);

// The least arithmetic of some kernel work, by the unit that carries it:
//   single       single-precision operations, each on one lane (a NEON
//                instruction takes four); conversions between float and
//                integer are among them;
//   dbl          double-precision operations, one VFP instruction each (no
//                double lanes on ARMv7);
//   conversions  between float and double, one VFP instruction each;
//   bytes        integer operations on one byte (a NEON instruction takes
//                sixteen).
// A product that is added to or taken from a sum counts with that sum as one
// multiply-accumulate: ARMv7's VMLA and VMLS (VFP and NEON) round the product
// and then the sum, which is the order's own rounding. Where two such sums
// start from the same value, it is computed once and copied. Loads, stores,
// moves, shuffles and the integer work of addresses and loops are not
// counted: the floor is the arithmetic alone.
struct FloorCount {
    int64_t single = 0;
    int64_t dbl = 0;
    int64_t conversions = 0;
    int64_t bytes = 0;
};

FloorCount operator+(const FloorCount& a, const FloorCount& b);

// The floor in instructions: single / 4 + dbl + conversions + bytes / 16.
double FloorInstructions(const FloorCount& count);

// The floor of one call of each kernel, from its arguments.
FloorCount BlurRowFloor(int32_t width, int32_t radius);
FloorCount BlurColumnFloor(int32_t tapCount, int32_t width);
FloorCount ResizeRowFloor(int32_t count);
FloorCount ResizeFlowRowFloor(int32_t count);
FloorCount ExpansionRowFloor(int32_t width);
// `inside` pixels whose target's 2 x 2 neighbourhood lies in the plane,
// `outside` the others, `scaled` of either kind with a border scale not 1.
FloorCount MatrixRowFloor(int32_t inside, int32_t outside, int32_t scaled);
FloorCount FlowRowsFloor(int32_t rowCount, int32_t width, int32_t radius);
FloorCount DifferenceRowFloor(int32_t width);
// `rows` is the window's height, 1 to 3 (a plane's first and last row have
// one neighbour row fewer).
FloorCount MajorityRowFloor(int32_t rows, int32_t width);
FloorCount DilateRowFloor(int32_t rows, int32_t width);
// `scanned` bytes looked at: from the start up to and with the set byte found,
// or to the row's end.
FloorCount FirstSetFloor(int32_t scanned);

// What the counting table has seen of one family since the last reset.
struct FamilyCount {
    int64_t calls = 0;
    int64_t elements = 0;  // pixels written (first set: bytes scanned; plane kernels: elements)
    FloorCount floor;
};

struct KernelCensus {
    FamilyCount family[kFamilyCount];
};

// The references, each entry counting its calls into the census first.
Kernels CountingKernels();

const KernelCensus& Counted();
void ResetCounted();

}  // namespace upflow::census
