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

}  // namespace
}  // namespace upflow
