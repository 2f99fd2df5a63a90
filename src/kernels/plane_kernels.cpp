/*
 * Puts the portable references into the table first, then passes it to the NEON fill if that set
 * is built and chosen.
 */
#include "kernels/plane_kernels.h"

#include <algorithm>
#include <cstring>

namespace upflow {

void ClearFloatsReference(float* data, size_t count) { std::fill_n(data, count, 0.0f); }

void CopyBytesReference(uint8_t* to, const uint8_t* from, size_t count) {
    // memcpy needs valid pointers even for zero bytes, so this test lets an empty copy pass null.
    if (count > 0) std::memcpy(to, from, count);
}

void FillPlaneKernels(KernelSet set, PlaneKernels& kernels) {
    kernels.clearFloats = ClearFloatsReference;
    kernels.copyBytes = CopyBytesReference;
#if defined(UPFLOW_NEON_KERNELS)
    if (set == KernelSet::kNeon) FillPlaneKernelsNeon(kernels);
#endif
    (void)set;
}

}  // namespace upflow
