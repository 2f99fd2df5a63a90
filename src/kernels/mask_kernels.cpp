/*
 * Fills the mask kernel table in layers: the references first, then the requested set's twins over
 * them.
 */
#include "kernels/mask_kernels.h"

namespace upflow {

void FillSegmentationKernels(KernelSet set, SegmentationKernels& kernels) {
    kernels.differenceRow = DifferenceRowReference;
    kernels.majorityRow = MajorityRowReference;
    kernels.dilateRow = DilateRowReference;
    kernels.firstSet = FirstSetReference;
#if defined(UPFLOW_X86_KERNELS)
    if (set == KernelSet::kSse2 || set == KernelSet::kAvx2) FillSegmentationKernelsSse2(kernels);
    // Runs after the SSE2 fill, so that an AVX2 twin replaces the SSE2 one.
    if (set == KernelSet::kAvx2) FillSegmentationKernelsAvx2(kernels);
#endif
#if defined(UPFLOW_NEON_KERNELS)
    if (set == KernelSet::kNeon) FillSegmentationKernelsNeon(kernels);
#endif
    (void)set;
}

}  // namespace upflow
