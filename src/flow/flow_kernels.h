// Row kernels of the flow stages, one table entry per hot loop.
#pragma once

#include "common/kernel_set.h"

namespace upflow {

struct FlowKernels {};

// Fills every entry of `kernels` for `set`: the set's twins (and those of the
// sets it includes), the references elsewhere.
void FillFlowKernels(KernelSet set, FlowKernels& kernels);

}  // namespace upflow
