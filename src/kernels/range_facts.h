// Range facts: what a caller has proved of the values a kernel will read,
// once for a row, a plane or a pyramid level, so that a twin whose float unit
// flushes subnormals (NEON) may leave its own check out. One type for every
// family; each family's header says what its fact asserts:
//   blur row        taps: BlurTapsBounded of the row's taps
//   blur column     rowPass: bounded taps over a row pass's outputs
//   matrix row      MatrixRowSource::planes: the set's plane check passed on
//                   both expansions, unchanged since; and the row's returned
//                   fact: every value it wrote fits the flow rows
//   flow rows       FlowRowsJob::rows: every row and sum fits
// kUnknown is always sound: the kernel then checks for itself, or goes to the
// reference. kFails is a check made that did not pass, which a stage need not
// make again. Why each fact is enough: docs/kernel-exactness.md.
#pragma once

#include <cstdint>

namespace upflow {

enum class RangeFact : uint8_t { kUnknown, kHolds, kFails };

// Whether the fact holds (kUnknown and kFails do not).
constexpr bool Holds(RangeFact fact) { return fact == RangeFact::kHolds; }

// The fact of a check made: it passed or it did not.
constexpr RangeFact Checked(bool passed) { return passed ? RangeFact::kHolds : RangeFact::kFails; }

// Both facts: holds when both hold, else unknown.
constexpr RangeFact Both(RangeFact a, RangeFact b) {
    return Holds(a) && Holds(b) ? RangeFact::kHolds : RangeFact::kUnknown;
}

}  // namespace upflow
