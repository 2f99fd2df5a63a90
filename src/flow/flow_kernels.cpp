/*
 * Builds the kernel table in layers, scalar references first and then the twins compiled in for
 * the requested set, so a set without compiled twins still gets a callable table.
 */
#include "flow/flow_kernels.h"

namespace upflow {

// Twins of each instruction set, in flow_kernels_<set>.cpp.
void FillFlowKernelsSse2(FlowKernels& kernels);
void FillFlowKernelsAvx2(FlowKernels& kernels);
void FillFlowKernelsNeon(FlowKernels& kernels);

void FillFlowKernels(KernelSet set, FlowKernels& kernels) {
    kernels.blurRow = BlurRowReference;
    kernels.blurColumn = BlurColumnReference;
    kernels.resizeRow = ResizeRowReference;
    kernels.resizeFlowRow = ResizeFlowRowReference;
    kernels.expansionRow = ExpansionRowReference;
    // Cleared explicitly, so refilling a table drops the previous set's check.
    kernels.expansionSourceFits = nullptr;
    kernels.matrixRow = MatrixRowReference;
    kernels.matrixPlaneCheck = nullptr;
    kernels.flowRows = FlowRowsReference;
#if defined(UPFLOW_X86_KERNELS)
    if (set == KernelSet::kSse2 || set == KernelSet::kAvx2) {
        FillFlowKernelsSse2(kernels);
    }
    // Must follow the SSE2 fill: for kAvx2 both run, and the later assignments win.
    if (set == KernelSet::kAvx2) {
        FillFlowKernelsAvx2(kernels);
    }
#endif
#if defined(UPFLOW_NEON_KERNELS)
    if (set == KernelSet::kNeon) {
        FillFlowKernelsNeon(kernels);
    }
#endif
    (void)set;
}

ExpansionRowKernel ExpansionRowFor(const FlowKernels& kernels, const ImageF32& source) {
    // A null check accepts every source; falling back costs speed only, since twins and reference
    // give the same bits.
    if (kernels.expansionSourceFits != nullptr &&
        !kernels.expansionSourceFits(source.data, source.step, source.width, source.height)) {
        return ExpansionRowReference;
    }
    return kernels.expansionRow;
}

}  // namespace upflow
