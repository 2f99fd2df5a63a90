// SSE2 twins of the motion mask's row kernels and of the blob scan's search.
//
// What they reorganise: sixteen pixels of a row per 128-bit vector instead of
// four per 32-bit word; the loops are mask_template.h's, on these steps:
//   - difference: |a - b| as the OR of the two saturating differences, then
//     "> 5" as a saturating subtraction of 5 that leaves a non-zero byte;
//   - majority: a non-zero byte counts 1 as its minimum with 1; the sums (at
//     most 9) fit a signed byte, so the signed comparison is the unsigned one;
//   - the neighbour columns are byte shifts of the vectors beside them.
#include <emmintrin.h>

#include "kernels/mask_template.h"

namespace upflow {
namespace {

struct Sse2Ops {
    using Vector = __m128i;
    static constexpr int32_t kLanes = 16;

    static Vector Zero() { return _mm_setzero_si128(); }
    static Vector Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Vector*>(p)); }
    static void Store(uint8_t* p, Vector v) { _mm_storeu_si128(reinterpret_cast<Vector*>(p), v); }
    static Vector Or(Vector a, Vector b) { return _mm_or_si128(a, b); }
    static Vector Add(Vector a, Vector b) { return _mm_add_epi8(a, b); }
    // Bit i set where byte i is 0.
    static unsigned ZeroBytes(Vector v) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    }
    static bool AnySet(Vector v) { return ZeroBytes(v) != 0xFFFFu; }

    static Vector ChangedBytes(Vector a, Vector b) {
        const Vector difference = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        const Vector excess = _mm_subs_epu8(difference, _mm_set1_epi8(kMotionThreshold));
        // 0xFF where the excess is not zero.
        return _mm_xor_si128(_mm_cmpeq_epi8(excess, _mm_setzero_si128()), _mm_set1_epi8(-1));
    }
    static Vector Count(Vector v) { return _mm_min_epu8(v, _mm_set1_epi8(1)); }
    static Vector Exceeds(Vector counts, uint8_t limit) {
        return _mm_cmpgt_epi8(counts, _mm_set1_epi8(static_cast<char>(limit)));
    }
    static Vector FromLeft(Vector previous, Vector current) {
        return _mm_or_si128(_mm_slli_si128(current, 1), _mm_srli_si128(previous, 15));
    }
    static Vector FromRight(Vector current, Vector next) {
        return _mm_or_si128(_mm_srli_si128(current, 1), _mm_slli_si128(next, 15));
    }
    static int32_t FirstSetIn(const uint8_t*, int32_t x, Vector v, int32_t) {
        return x + __builtin_ctz(~ZeroBytes(v));
    }
};

}  // namespace

void FillSegmentationKernelsSse2(SegmentationKernels& kernels) { mask_twins::FillRowKernels<Sse2Ops>(kernels); }

}  // namespace upflow
