// NEON's vector vocabulary, on which the family Ops of the NEON twins build:
// four floats a vector. ARMv7 has no double lanes: the double-precision steps
// of a family run on the VFP unit, per pixel, in their order. Internal to the
// NEON files; in an anonymous namespace (the linkage rule, ../README.md).
#pragma once

#include <arm_neon.h>

#include <cstdint>

namespace upflow {
namespace {

struct NeonVector {
    using Vector = float32x4_t;
    static constexpr int32_t kLanes = 4;
    static Vector Load(const float* p) { return vld1q_f32(p); }
    static void Store(float* p, Vector v) { vst1q_f32(p, v); }
    static Vector AlignedLoad(const float* p) { return vld1q_f32(p); }
    static void AlignedStore(float* p, Vector v) { vst1q_f32(p, v); }
    static Vector Set1(float f) { return vdupq_n_f32(f); }
    static Vector Add(Vector a, Vector b) { return vaddq_f32(a, b); }
    static Vector Sub(Vector a, Vector b) { return vsubq_f32(a, b); }
    static Vector Mul(Vector a, Vector b) { return vmulq_f32(a, b); }
    static Vector MulScalar(Vector v, float f) { return vmulq_n_f32(v, f); }
};

}  // namespace
}  // namespace upflow
