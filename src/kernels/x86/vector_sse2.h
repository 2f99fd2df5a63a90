// SSE2's vector vocabulary, on which the family Ops of the SSE2 twins build:
// four floats a vector. Internal to the SSE2 files; in an anonymous
// namespace, so that nothing here is shared with code built for other
// compiler options (the linkage rule, ../README.md).
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace upflow {
namespace {

struct Sse2Vector {
    using Vector = __m128;
    static constexpr int32_t kLanes = 4;
    static Vector Load(const float* p) { return _mm_loadu_ps(p); }
    static void Store(float* p, Vector v) { _mm_storeu_ps(p, v); }
    static Vector AlignedLoad(const float* p) { return _mm_load_ps(p); }
    static void AlignedStore(float* p, Vector v) { _mm_store_ps(p, v); }
    static Vector Set1(float f) { return _mm_set1_ps(f); }
    static Vector Add(Vector a, Vector b) { return _mm_add_ps(a, b); }
    static Vector Sub(Vector a, Vector b) { return _mm_sub_ps(a, b); }
    static Vector Mul(Vector a, Vector b) { return _mm_mul_ps(a, b); }
    static Vector MulScalar(Vector v, float f) { return _mm_mul_ps(v, _mm_set1_ps(f)); }
};

}  // namespace
}  // namespace upflow
