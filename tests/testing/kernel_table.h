// The row kernels as one table, in the manner of checkasm: for every kernel,
// how to make its inputs (random and adversarial), how to call it through a
// kernel table, and its output bytes. The exactness harness
// (tests/kernels/kernel_exactness_test.cpp) and the kernel benchmarks
// (bench/kernel_bench.cpp) are both driven by it.
//
// Adding a kernel: one KernelCase in the subsystem's *_kernel_cases.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kernels/kernel_dispatch.h"

namespace upflow::testing {

// What one call of a kernel runs on.
struct KernelTrial {
    int32_t width = 480;  // pixels of a row
    int32_t offset = 0;   // elements by which every buffer starts past its allocation's start
    int32_t kind = 0;     // index into the case's input kinds; 0 is random
    uint32_t seed = 1;
};

// The buffers of one call: inputs made from a trial, outputs inside guards.
// Two works made from the same trial hold the same inputs.
class KernelWork {
public:
    virtual ~KernelWork() = default;
    // Runs the case's kernel from `kernels` on the buffers.
    virtual void Call(const Kernels& kernels) = 0;
    // Every output byte, with the guards around the outputs.
    virtual std::vector<uint8_t> Output() const = 0;
    // False when a byte outside the outputs has changed.
    virtual bool GuardsIntact() const = 0;
};

struct KernelCase {
    std::string name;                // one word, for test and benchmark names
    std::vector<std::string> kinds;  // the input kinds; kinds[0] is random
    std::unique_ptr<KernelWork> (*make)(const KernelTrial& trial);
    // The case's entry of a table: tells a twin from the reference.
    const void* (*entry)(const Kernels& kernels);
};

// gtest prints a case by its name.
inline void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

std::vector<KernelCase> SegmentationKernelCases();  // segmentation_kernel_cases.cpp
std::vector<KernelCase> FlowKernelCases();          // flow_kernel_cases.cpp
std::vector<KernelCase> PlaneKernelCases();         // plane_kernel_cases.cpp
std::vector<KernelCase> AllKernelCases();

// An input buffer that ends exactly where its elements end, so that a read
// past them is a read past the allocation (which AddressSanitizer reports).
// Its elements start `offset` elements past the allocation's start.
template <typename T>
class InputBuffer {
public:
    InputBuffer(size_t count, int32_t offset)
        : storage_(static_cast<size_t>(offset) + count), offset_(static_cast<size_t>(offset)) {}
    T* data() { return storage_.data() + offset_; }
    const T* data() const { return storage_.data() + offset_; }
    T& operator[](size_t i) { return data()[i]; }

private:
    std::vector<T> storage_;
    size_t offset_;
};

// An output buffer with kGuardBytes of a fixed pattern on each side; its
// elements start `offset` elements past a 64-byte boundary and are filled with
// the pattern too, so an element the kernel leaves alone shows as well.
class GuardedBuffer {
public:
    static constexpr size_t kGuardBytes = 64;
    static constexpr uint8_t kPattern = 0xA7;

    GuardedBuffer(size_t bytes, size_t offsetBytes);
    template <typename T>
    T* As() {
        return reinterpret_cast<T*>(storage_.data() + begin_);
    }
    // The elements with kGuardBytes on each side.
    std::vector<uint8_t> All() const;
    bool GuardsIntact() const;

private:
    std::vector<uint8_t> storage_;
    size_t begin_;
    size_t bytes_;
};

}  // namespace upflow::testing
