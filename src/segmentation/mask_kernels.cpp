/*
 * Fills the motion mask's row-kernel table with the reference functions, whichever kernel set is
 * passed.
 */
#include "segmentation/mask_kernels.h"

namespace upflow {

void FillSegmentationKernels(KernelSet /*set*/, SegmentationKernels& kernels) {
    kernels.differenceRow = DifferenceRowReference;
    kernels.majorityRow = MajorityRowReference;
    kernels.dilateRow = DilateRowReference;
}

}  // namespace upflow
