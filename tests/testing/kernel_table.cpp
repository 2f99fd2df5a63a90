/*
 * Builds output buffers whose elements sit a chosen distance past a 64-byte boundary inside a
 * patterned allocation, and joins the subsystems' kernel cases into one list. The constructor
 * fixes the index where the elements begin, and the copy and the guard check both measure from it.
 */
#include "testing/kernel_table.h"

#include <cstdint>

namespace upflow::testing {

GuardedBuffer::GuardedBuffer(size_t bytes, size_t offsetBytes) : bytes_(bytes) {
    // Room to place the elements at the wanted distance past a 64-byte boundary.
    storage_.assign(2 * kGuardBytes + 64 + offsetBytes + bytes, kPattern);
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage_.data()) + kGuardBytes;
    // Rounds up to a multiple of 64: an address ending in 0x50 moves to 0x80. The move is at most
    // 63 bytes, which the spare 64 cover.
    const uintptr_t aligned = (start + 63) & ~uintptr_t{63};
    begin_ = static_cast<size_t>(aligned - reinterpret_cast<uintptr_t>(storage_.data())) + offsetBytes;
}

std::vector<uint8_t> GuardedBuffer::All() const {
    return std::vector<uint8_t>(storage_.begin() + static_cast<ptrdiff_t>(begin_ - kGuardBytes),
                                storage_.begin() + static_cast<ptrdiff_t>(begin_ + bytes_ + kGuardBytes));
}

bool GuardedBuffer::GuardsIntact() const {
    // Scans the whole allocation, including slack beyond the guards that All() returns.
    for (size_t i = 0; i < storage_.size(); ++i) {
        if ((i < begin_ || i >= begin_ + bytes_) && storage_[i] != kPattern) return false;
    }
    return true;
}

std::vector<KernelCase> AllKernelCases() {
    std::vector<KernelCase> cases = SegmentationKernelCases();
    for (KernelCase& c : FlowKernelCases()) cases.push_back(std::move(c));
    for (KernelCase& c : PlaneKernelCases()) cases.push_back(std::move(c));
    return cases;
}

}  // namespace upflow::testing
