// NEON twins of the plane clear and copy. The C library of the ARM target
// clears and copies with 32-bit stores; these move 32 bytes per instruction
// (the interleaving stores and loads: a clear stores zeros in every
// register, a copy loads and stores with the same interleaving, so the bytes
// land where they were). No arithmetic is done on the values, so the
// bits are the reference's; x86-64's C library needs no twin.
#include <arm_neon.h>

#include <cstring>

#include "common/plane_kernels.h"

namespace upflow {
namespace {

void ClearFloatsNeon(float* data, size_t count) {
    const float32x4x2_t zero = {{vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)}};
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        vst2q_f32(data + i, zero);
        vst2q_f32(data + i + 8, zero);
        vst2q_f32(data + i + 16, zero);
        vst2q_f32(data + i + 24, zero);
    }
    for (; i < count; ++i) data[i] = 0.0f;
}

void CopyBytesNeon(uint8_t* to, const uint8_t* from, size_t count) {
    size_t i = 0;
    for (; i + 64 <= count; i += 64) vst4q_u8(to + i, vld4q_u8(from + i));
    if (i < count) std::memcpy(to + i, from + i, count - i);
}

}  // namespace

void FillPlaneKernelsNeon(PlaneKernels& kernels) {
    kernels.clearFloats = ClearFloatsNeon;
    kernels.copyBytes = CopyBytesNeon;
}

}  // namespace upflow
