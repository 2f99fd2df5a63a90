// The instruction sets a row kernel may have a twin for, and which of them
// this build compiles.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace upflow {

enum class KernelSet { kReference, kSse2, kAvx2, kNeon };

// The widest row any flow kernel is given: the frame width.
inline constexpr int32_t kFlowKernelMaxWidth = kFrameWidth;

}  // namespace upflow

// Which twins this build compiles is decided by the build (src/CMakeLists.txt)
// from the target's processor family, and given to the library's sources as
// UPFLOW_X86_KERNELS (the SSE2 and AVX2 files) or UPFLOW_NEON_KERNELS (the
// NEON files); neither is set when the build asks for the reference kernels
// alone (UPFLOW_REFERENCE_KERNELS).
