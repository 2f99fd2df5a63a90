// The row kernels of the dense flow, as one table per instruction set: the
// families of blur_kernels.h, resampling_kernels.h, expansion_kernels.h,
// matrix_kernels.h and flow_rows_kernels.h.
//
// Each stage keeps its loops over rows and calls these through the active
// table (kernel_dispatch.h).
#pragma once

#include <cstdint>

#include "common/image.h"
#include "kernels/blur_kernels.h"
#include "kernels/expansion_kernels.h"
#include "kernels/flow_rows_kernels.h"
#include "kernels/kernel_set.h"
#include "kernels/matrix_kernels.h"
#include "kernels/resampling_kernels.h"

namespace upflow {

struct FlowKernels {
    BlurRowKernel blurRow = nullptr;
    BlurColumnKernel blurColumn = nullptr;
    ResizeRowKernel resizeRow = nullptr;
    ResizeFlowRowKernel resizeFlowRow = nullptr;
    ExpansionRowKernel expansionRow = nullptr;
    ExpansionSourceCheck expansionSourceFits = nullptr;  // nullptr: every source
    MatrixRowKernel matrixRow = nullptr;
    MatrixPlaneCheckKernel matrixPlaneCheck = nullptr;
    FlowRowsKernel flowRows = nullptr;
    ColumnStartKernel columnStart = nullptr;
};

// The expansion row of `kernels` for `source`: the set's, or the reference
// when the set's cannot take the source.
ExpansionRowKernel ExpansionRowFor(const FlowKernels& kernels, const ImageF32& source);

// Fills every entry of `kernels` for `set`: the set's twins (and those of the
// sets it includes), the references elsewhere.
void FillFlowKernels(KernelSet set, FlowKernels& kernels);

}  // namespace upflow
