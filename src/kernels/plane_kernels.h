// Kernels over whole planes: the clear of the FlowField and the copy of the
// frame into the previous-frame plane, which every frame does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/kernel_set.h"

namespace upflow {

// Sets data[0 .. count - 1] to +0.0f.
using ClearFloatsFn = void (*)(float* data, size_t count);
// Copies count bytes; the two areas do not overlap.
using CopyBytesFn = void (*)(uint8_t* to, const uint8_t* from, size_t count);

struct PlaneKernels {
    ClearFloatsFn clearFloats = nullptr;
    CopyBytesFn copyBytes = nullptr;
};

// Fills every entry of `kernels` for `set`: the set's twins, the references
// elsewhere.
void FillPlaneKernels(KernelSet set, PlaneKernels& kernels);

// The references (the C library's fill and copy).
void ClearFloatsReference(float* data, size_t count);
void CopyBytesReference(uint8_t* to, const uint8_t* from, size_t count);

void FillPlaneKernelsNeon(PlaneKernels& kernels);

}  // namespace upflow
