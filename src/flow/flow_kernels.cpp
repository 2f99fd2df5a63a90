#include "flow/flow_kernels.h"

namespace upflow {

void FillFlowKernels(KernelSet /*set*/, FlowKernels& /*kernels*/) {}

}  // namespace upflow
