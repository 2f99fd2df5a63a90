#include "flow/flow_kernels.h"

namespace upflow {

void FillFlowKernels(KernelSet /*set*/, FlowKernels& kernels) {
    kernels.blurRow = BlurRowReference;
    kernels.blurColumn = BlurColumnReference;
    kernels.expansionRow = ExpansionRowReference;
    kernels.matrixRow = MatrixRowReference;
    kernels.flowRows = FlowRowsReference;
}

}  // namespace upflow
