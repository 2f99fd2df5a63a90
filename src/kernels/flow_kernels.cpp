/*
 * Fills the kernel table in layers, references first and then the fills of the chosen set over
 * them, so an entry no fill replaces still holds a callable reference. The expansion row alone is
 * then picked per source, since a set may decline some values.
 */
#include "kernels/flow_kernels.h"

#include "kernels/twin_fills.h"

namespace upflow {

void FillFlowKernels(KernelSet set, FlowKernels& kernels) {
    kernels.blurRow = BlurRowReference;
    kernels.blurColumn = BlurColumnReference;
    kernels.resizeRow = ResizeRowReference;
    kernels.resizeFlowRow = ResizeFlowRowReference;
    kernels.expansionRow = ExpansionRowReference;
    // Null means no check is needed: ExpansionRowFor then returns the table's row without scanning
    // the source.
    kernels.expansionSourceFits = nullptr;
    kernels.matrixRow = MatrixRowReference;
    kernels.matrixPlaneCheck = nullptr;
    kernels.flowRows = FlowRowsReference;
    kernels.columnStart = ColumnStartReference;
#if defined(UPFLOW_X86_KERNELS)
    // kAvx2 passes through here too, before its own fills below, so where both set an entry the
    // later AVX2 one stands.
    if (set == KernelSet::kSse2 || set == KernelSet::kAvx2) {
        FillExpansionKernelsSse2(kernels);
        FillMatrixKernelsSse2(kernels);
        FillFlowRowsKernelsSse2(kernels);
    }
    if (set == KernelSet::kAvx2) {
        FillBlurKernelsAvx2(kernels);
        FillResamplingKernelsAvx2(kernels);
        FillExpansionKernelsAvx2(kernels);
        FillMatrixKernelsAvx2(kernels);
        FillFlowRowsKernelsAvx2(kernels);
    }
#endif
#if defined(UPFLOW_NEON_KERNELS)
    if (set == KernelSet::kNeon) {
        FillBlurKernelsNeon(kernels);
        FillResamplingKernelsNeon(kernels);
        FillExpansionKernelsNeon(kernels);
        FillMatrixKernelsNeon(kernels);
        FillFlowRowsKernelsNeon(kernels);
    }
#endif
    (void)set;
}

ExpansionRowKernel ExpansionRowFor(const FlowKernels& kernels, const ImageF32& source) {
    // The check is handed the whole plane, so choose once per source rather than per row.
    if (kernels.expansionSourceFits != nullptr &&
        !kernels.expansionSourceFits(source.data, source.step, source.width, source.height)) {
        return ExpansionRowReference;
    }
    return kernels.expansionRow;
}

}  // namespace upflow
