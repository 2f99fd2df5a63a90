// NEON twins of the plane clear and copy. The C library of the ARM target
// clears and copies with 32-bit stores; these move 32 bytes per instruction.
// No arithmetic is done on the values, so the bits are the reference's;
// x86-64's C library needs no twin.
#include <arm_neon.h>

#include <cstring>

#include "kernels/plane_kernels.h"

namespace upflow {
namespace {

// Both loops are written out: the compiler kept an address register per
// store and moved the zeros between registers on every pass, 14 instructions
// per 128 bytes where eight stores with write-back and the loop's count need
// ten per 256.
void ClearFloatsNeon(float* data, size_t count) {
    size_t blocks = count / 64;
    if (blocks > 0) {
        float* at = data;
        asm volatile(
            "vmov.i32 q8, #0\n\t"
            "vmov.i32 q9, #0\n\t"
            "1:\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "vst1.32 {d16-d19}, [%[at]]!\n\t"
            "subs %[blocks], %[blocks], #1\n\t"
            "bne 1b"
            : [at] "+r"(at), [blocks] "+r"(blocks)
            :
            : "d16", "d17", "d18", "d19", "cc", "memory");
    }
    const size_t done = count / 64 * 64;
    if (done < count) std::memset(data + done, 0, sizeof(float) * (count - done));
}

void CopyBytesNeon(uint8_t* to, const uint8_t* from, size_t count) {
    size_t blocks = count / 128;
    if (blocks > 0) {
        uint8_t* out = to;
        const uint8_t* in = from;
        asm volatile(
            "1:\n\t"
            "vld1.8 {d16-d19}, [%[in]]!\n\t"
            "vld1.8 {d20-d23}, [%[in]]!\n\t"
            "vst1.8 {d16-d19}, [%[out]]!\n\t"
            "vst1.8 {d20-d23}, [%[out]]!\n\t"
            "vld1.8 {d16-d19}, [%[in]]!\n\t"
            "vld1.8 {d20-d23}, [%[in]]!\n\t"
            "vst1.8 {d16-d19}, [%[out]]!\n\t"
            "vst1.8 {d20-d23}, [%[out]]!\n\t"
            "subs %[blocks], %[blocks], #1\n\t"
            "bne 1b"
            : [out] "+r"(out), [in] "+r"(in), [blocks] "+r"(blocks)
            :
            : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "cc", "memory");
    }
    const size_t done = count / 128 * 128;
    if (done < count) std::memcpy(to + done, from + done, count - done);
}

}  // namespace

void FillPlaneKernelsNeon(PlaneKernels& kernels) {
    kernels.clearFloats = ClearFloatsNeon;
    kernels.copyBytes = CopyBytesNeon;
}

}  // namespace upflow
