// NEON plane check of the matrix row's source planes: whether every value of
// a level's expansion planes is zero or at least 2^-47 in magnitude, so that
// the matrix row may run its trusted path over them
// (docs/kernel-exactness.md#matrix-row). The asm follows the rules of
// neon/README.md.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "kernels/expansion_kernels.h"
#include "kernels/neon/range_guard.h"

namespace upflow {
namespace {


// WatchTiny's least magnitude less one (a zero wraps to the top and passes)
// over `blocks` (at least one) runs of sixteen floats from p, in a loop that
// steps the address on with its loads (the compiler kept an address register
// per load): the exact sweep, for rows the quick test below refuses.
inline void SweepBlocks(uint32x4_t& least, const float* p, int32_t blocks) {
    register uint32x4_t a asm("q8");
    register uint32x4_t b asm("q9");
    register uint32x4_t c asm("q10");
    register uint32x4_t d asm("q11");
    const uint32x4_t minusOne = vdupq_n_u32(0xFFFFFFFFu);
    const float* at = p;
    int32_t n = blocks;
    asm("1:\n\t"
        "vld1.32 {d16-d19}, [%[at]]!\n\t"
        "vld1.32 {d20-d23}, [%[at]]!\n\t"
        "vshl.i32 q8, q8, #1\n\tvshl.i32 q9, q9, #1\n\tvshl.i32 q10, q10, #1\n\tvshl.i32 q11, q11, #1\n\t"
        "vadd.i32 q8, q8, %q[m1]\n\tvadd.i32 q9, q9, %q[m1]\n\t"
        "vadd.i32 q10, q10, %q[m1]\n\tvadd.i32 q11, q11, %q[m1]\n\t"
        "vmin.u32 %q[s], %q[s], q8\n\tvmin.u32 %q[s], %q[s], q9\n\t"
        "vmin.u32 %q[s], %q[s], q10\n\tvmin.u32 %q[s], %q[s], q11\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : "=&w"(a), "=&w"(b), "=&w"(c), "=&w"(d), [s] "+w"(least), [at] "+r"(at), [n] "+r"(n)
        : [m1] "w"(minusOne), "m"(*reinterpret_cast<const float(*)[]>(p))
        : "cc");
    (void)a, (void)b, (void)c, (void)d;  // scratch outputs
}

// The exponent and the first mantissa bits of 2^-47, as bits 30 .. 15 of
// the float.
constexpr uint16_t kLeastPlaneTopHalf = (127 - 47) << 8;

// Whether every one of `blocks` (at least one) runs of sixteen floats from p
// has a magnitude of at least 2^-47, zeros failing: the top halves of the
// magnitudes (bits 30 .. 15, sign dropped by the narrowing shift) at least
// kLeastPlaneTopHalf, which for a power of two is exactly that.
inline bool TopHalvesAtLeast(const float* p, int32_t blocks, uint16_t least) {
    uint16x8_t smallest = vdupq_n_u16(0xFFFF);
    const float* at = p;
    int32_t n = blocks;
    asm("1:\n\t"
        "vld1.32 {d16-d19}, [%[at]]!\n\t"
        "vld1.32 {d20-d23}, [%[at]]!\n\t"
        "vshrn.i32 d24, q8, #15\n\t"
        "vshrn.i32 d25, q9, #15\n\t"
        "vshrn.i32 d26, q10, #15\n\t"
        "vshrn.i32 d27, q11, #15\n\t"
        "vmin.u16 %q[s], %q[s], q12\n\t"
        "vmin.u16 %q[s], %q[s], q13\n\t"
        "subs %[n], %[n], #1\n\t"
        "bne 1b"
        : [s] "+w"(smallest), [at] "+r"(at), [n] "+r"(n)
        : "m"(*reinterpret_cast<const float(*)[]>(p))
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "cc");
    const uint16x8_t ok = vcgeq_u16(smallest, vdupq_n_u16(least));
    const uint32x2_t folded = vreinterpret_u32_u16(vand_u16(vget_low_u16(ok), vget_high_u16(ok)));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) == 0xFFFFFFFFu;
}

}  // namespace

bool MatrixPlaneCheckNeon(const float* plane, int32_t step, int32_t width, int32_t height) {
    const int32_t count = kExpansionFields * width;
    if (count < 4) {
        return count < 1 || height < 1;  // never for an expansion: the row takes four floats at least
    }
    uint32x4_t smallest = vdupq_n_u32(0xFFFFFFFFu);
    for (int32_t y = 0; y < height; ++y) {
        const float* row = plane + static_cast<ptrdiff_t>(y) * step;
        const int32_t blocks = count / 16;
        int32_t i = 16 * blocks;
        if (blocks > 0 && !TopHalvesAtLeast(row, blocks, kLeastPlaneTopHalf)) {
            SweepBlocks(smallest, row, blocks);
        }
        for (; i + 4 <= count; i += 4) {
            WatchTiny(smallest, vld1q_f32(row + i));
        }
        // The last floats, in a vector that ends with the row.
        if (i < count) {
            WatchTiny(smallest, vld1q_f32(row + count - 4));
        }
    }
    return AllAtLeast(smallest, kLeastPlaneValue);
}

}  // namespace upflow
