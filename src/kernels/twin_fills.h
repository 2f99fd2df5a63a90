// The twins of each instruction set and family put themselves into the flow
// table (flow_kernels.cpp calls them). One function per family and set, in
// x86/<family>_<set>.cpp and neon/<family>_neon.cpp, compiled where the set
// exists.
#pragma once

#include "kernels/flow_kernels.h"

namespace upflow {

void FillExpansionKernelsSse2(FlowKernels& kernels);
void FillMatrixKernelsSse2(FlowKernels& kernels);
void FillFlowRowsKernelsSse2(FlowKernels& kernels);

void FillBlurKernelsAvx2(FlowKernels& kernels);
void FillResamplingKernelsAvx2(FlowKernels& kernels);
void FillExpansionKernelsAvx2(FlowKernels& kernels);
void FillMatrixKernelsAvx2(FlowKernels& kernels);
void FillFlowRowsKernelsAvx2(FlowKernels& kernels);

void FillBlurKernelsNeon(FlowKernels& kernels);
void FillResamplingKernelsNeon(FlowKernels& kernels);
void FillExpansionKernelsNeon(FlowKernels& kernels);
void FillMatrixKernelsNeon(FlowKernels& kernels);
void FillFlowRowsKernelsNeon(FlowKernels& kernels);

}  // namespace upflow
