// Steps the SSE2 and AVX2 twins of the flow's row kernels share: 128-bit
// stores of per-pixel records. Internal to those twins. Static, not merely
// inline: each instruction-set file keeps its own copy, compiled for its own
// instructions, which the linker never hands to another.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>

namespace upflow::flow_twins {

// Stores fields 0..3 of four pixels (one vector per field) and field 4, as
// five floats per pixel from out.
static inline void StoreFivePerPixel(float* out, __m128 f0, __m128 f1, __m128 f2, __m128 f3, __m128 f4) {
    _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
    _mm_storeu_ps(out, f0);
    _mm_storeu_ps(out + 5, f1);
    _mm_storeu_ps(out + 10, f2);
    _mm_storeu_ps(out + 15, f3);
    _mm_store_ss(out + 4, f4);
    _mm_store_ss(out + 9, _mm_shuffle_ps(f4, f4, 1));
    _mm_store_ss(out + 14, _mm_shuffle_ps(f4, f4, 2));
    _mm_store_ss(out + 19, _mm_shuffle_ps(f4, f4, 3));
}

// The (dx, dy) pairs of rows 0 .. rows - 1 at pixel x: pairs[r / 2] holds
// row r's pair in its low half for even r, in its high half for odd r.
static inline void StoreFlowPairs(const __m128* pairs, float* const* flowRows, int32_t rows, int32_t x) {
    for (int32_t r = 0; r < rows; ++r) {
        float* f = flowRows[r] + 2 * x;
        if ((r & 1) == 0) {
            _mm_storel_pi(reinterpret_cast<__m64*>(f), pairs[r / 2]);
        } else {
            _mm_storeh_pi(reinterpret_cast<__m64*>(f), pairs[r / 2]);
        }
    }
}

}  // namespace upflow::flow_twins
