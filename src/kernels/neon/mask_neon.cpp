// NEON twins of the motion mask's row kernels and of the blob scan's search.
//
// What they reorganise: sixteen pixels of a row per 128-bit vector (thirty-two
// or sixty-four per interleaving load where lanes need not stay in order)
// instead of four per 32-bit word; the loops are mask_template.h's, on
// these steps. NEON integer arithmetic is exact (only its float arithmetic
// flushes subnormals):
//   - difference: |a - b| by the absolute-difference instruction, compared
//     with 5 unsigned, which gives 0xFF where it is greater;
//   - majority: a non-zero byte counts 1 as its minimum with 1;
//   - the neighbour columns are taken with vext from the vectors beside them.
#include <arm_neon.h>

#include "kernels/mask_template.h"

namespace upflow {
namespace {

struct NeonOps {
    using Vector = uint8x16_t;
    static constexpr int32_t kLanes = 16;

    static Vector Zero() { return vdupq_n_u8(0); }
    static Vector Load(const uint8_t* p) { return vld1q_u8(p); }
    static void Store(uint8_t* p, Vector v) { vst1q_u8(p, v); }
    static Vector Or(Vector a, Vector b) { return vorrq_u8(a, b); }
    static Vector Add(Vector a, Vector b) { return vaddq_u8(a, b); }
    static bool AnySet(Vector v) {
        const uint8x8_t half = vorr_u8(vget_low_u8(v), vget_high_u8(v));
        return vget_lane_u64(vreinterpret_u64_u8(half), 0) != 0;
    }

    static Vector ChangedBytes(Vector a, Vector b) { return vcgtq_u8(vabdq_u8(a, b), vdupq_n_u8(kMotionThreshold)); }
    static Vector Count(Vector v) { return vminq_u8(v, vdupq_n_u8(1)); }
    static Vector Exceeds(Vector counts, uint8_t limit) { return vcgtq_u8(counts, vdupq_n_u8(limit)); }
    static Vector FromLeft(Vector previous, Vector current) { return vextq_u8(previous, current, kLanes - 1); }
    static Vector FromRight(Vector current, Vector next) { return vextq_u8(current, next, 1); }

    // Thirty-two pixels at a time: the two-register interleaving load splits
    // them into even and odd pixels and the store puts each result back in
    // its place; every pixel is still compared with its own previous grey
    // level. The common loop takes these steps first, then single vectors.
    static Vector ChangedPair(const uint8_t* previous, const uint8_t* current, uint8_t* out) {
        const uint8x16x2_t a = vld2q_u8(previous);
        const uint8x16x2_t b = vld2q_u8(current);
        const uint8x16x2_t changed = {{ChangedBytes(a.val[0], b.val[0]), ChangedBytes(a.val[1], b.val[1])}};
        vst2q_u8(out, changed);
        return vorrq_u8(changed.val[0], changed.val[1]);
    }

    // Sixty-four bytes at a time while they are all zero (the four-register
    // load spreads them over four vectors, which does not matter for "any
    // byte set"); stops at the block that holds a set byte.
    static int32_t SkipClear(const uint8_t* row, int32_t x, int32_t width) {
        for (; x + 4 * kLanes <= width; x += 4 * kLanes) {
            const uint8x16x4_t v = vld4q_u8(row + x);
            if (AnySet(vorrq_u8(vorrq_u8(v.val[0], v.val[1]), vorrq_u8(v.val[2], v.val[3])))) break;
        }
        return x;
    }
    // NEON has no byte mask to count zeros in: the set bytes (0xFF) are
    // narrowed to one nibble each, byte i to bits 4 i .. 4 i + 3 of a 64-bit
    // word, whose trailing zeros give the first one.
    static int32_t FirstSetIn(const uint8_t*, int32_t x, Vector v, int32_t) {
        const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(vtstq_u8(v, v)), 4);
        const uint64_t bits = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
        return x + __builtin_ctzll(bits) / 4;
    }
};

}  // namespace

void FillSegmentationKernelsNeon(SegmentationKernels& kernels) { mask_twins::FillRowKernels<NeonOps>(kernels); }

}  // namespace upflow
