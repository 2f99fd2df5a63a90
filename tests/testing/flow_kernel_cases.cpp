// The flow's row kernels in the kernel table.
#include "testing/kernel_table.h"

namespace upflow::testing {

std::vector<KernelCase> FlowKernelCases() { return {}; }

}  // namespace upflow::testing
