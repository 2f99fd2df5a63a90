// AVX2's vector vocabulary, on which the family Ops of the AVX2 twins build:
// eight floats a vector. Internal to the AVX2 files (built with -mavx2); in
// an anonymous namespace, so that nothing here is shared with code built for
// other compiler options (the linkage rule, ../README.md).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace upflow {
namespace {

struct Avx2Vector {
    using Vector = __m256;
    static constexpr int32_t kLanes = 8;
    static Vector Load(const float* p) { return _mm256_loadu_ps(p); }
    static void Store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
    static Vector AlignedLoad(const float* p) { return _mm256_load_ps(p); }
    static void AlignedStore(float* p, Vector v) { _mm256_store_ps(p, v); }
    static Vector Set1(float f) { return _mm256_set1_ps(f); }
    static Vector Add(Vector a, Vector b) { return _mm256_add_ps(a, b); }
    static Vector Sub(Vector a, Vector b) { return _mm256_sub_ps(a, b); }
    static Vector Mul(Vector a, Vector b) { return _mm256_mul_ps(a, b); }
    static Vector MulScalar(Vector v, float f) { return _mm256_mul_ps(v, _mm256_set1_ps(f)); }
};

// The first two stages of an 8 x 8 transpose of the row vectors v: u[j]
// holds float j of rows 0..3 in its low half and float j + 4 of those rows
// in its high half, u[4 + j] the same of rows 4..7. A whole transpose swaps
// the halves across (Transpose8); a store can put each half where it belongs.
inline void TransposeWithinHalves(const __m256 v[8], __m256 u[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
    const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
    const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
    const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
    u[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    u[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    u[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    u[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    u[4] = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    u[5] = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    u[6] = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    u[7] = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
}

// 8 x 8 transpose of eight row vectors.
inline void Transpose8(__m256 v[8]) {
    __m256 u[8];
    TransposeWithinHalves(v, u);
    for (int32_t j = 0; j < 4; ++j) {
        v[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
        v[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
    }
}

}  // namespace
}  // namespace upflow
