// AVX2 twins of the motion mask's row kernels and of the blob scan's search:
// the SSE2 twins' steps (mask_sse2.cpp) on 256-bit vectors.
//
// What they reorganise: thirty-two pixels of a row per vector instead of four
// per 32-bit word; the loops are mask_template.h's. AVX2 byte shifts stay
// within each 128-bit half, so a neighbour column is taken with alignr from
// the vector and its neighbour's halves swapped across (permute2x128).
// This file alone is compiled with -mavx2.
#include <immintrin.h>

#include "kernels/mask_template.h"

namespace upflow {
namespace {

struct Avx2Ops {
    using Vector = __m256i;
    static constexpr int32_t kLanes = 32;

    static Vector Zero() { return _mm256_setzero_si256(); }
    static Vector Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const Vector*>(p)); }
    static void Store(uint8_t* p, Vector v) { _mm256_storeu_si256(reinterpret_cast<Vector*>(p), v); }
    static Vector Or(Vector a, Vector b) { return _mm256_or_si256(a, b); }
    static Vector Add(Vector a, Vector b) { return _mm256_add_epi8(a, b); }
    // Bit i set where byte i is 0.
    static unsigned ZeroBytes(Vector v) {
        return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
    }
    static bool AnySet(Vector v) { return ZeroBytes(v) != 0xFFFFFFFFu; }

    static Vector ChangedBytes(Vector a, Vector b) {
        const Vector difference = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
        const Vector excess = _mm256_subs_epu8(difference, _mm256_set1_epi8(kMotionThreshold));
        // 0xFF where the excess is not zero.
        return _mm256_xor_si256(_mm256_cmpeq_epi8(excess, _mm256_setzero_si256()), _mm256_set1_epi8(-1));
    }
    static Vector Count(Vector v) { return _mm256_min_epu8(v, _mm256_set1_epi8(1)); }
    static Vector Exceeds(Vector counts, uint8_t limit) {
        return _mm256_cmpgt_epi8(counts, _mm256_set1_epi8(static_cast<char>(limit)));
    }
    static Vector FromLeft(Vector previous, Vector current) {
        return _mm256_alignr_epi8(current, _mm256_permute2x128_si256(previous, current, 0x21), 15);
    }
    static Vector FromRight(Vector current, Vector next) {
        return _mm256_alignr_epi8(_mm256_permute2x128_si256(current, next, 0x21), current, 1);
    }
    static int32_t FirstSetIn(const uint8_t*, int32_t x, Vector v, int32_t) {
        return x + __builtin_ctz(~ZeroBytes(v));
    }
};

}  // namespace

void FillSegmentationKernelsAvx2(SegmentationKernels& kernels) { mask_twins::FillRowKernels<Avx2Ops>(kernels); }

}  // namespace upflow
