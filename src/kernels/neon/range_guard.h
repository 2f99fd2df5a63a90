// The NEON range guards' helpers: whether values lie where NEON's float
// arithmetic, which flushes subnormals to zero and answers every NaN with the
// default NaN, gives the reference's bits. What each bound proves is in
// docs/kernel-exactness.md. Internal to the NEON files; in an anonymous
// namespace (the linkage rule, ../README.md).
#pragma once

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

namespace upflow {
namespace {

// Magnitude of 2^e as the float's bits shifted left by one (sign dropped).
constexpr uint32_t MagnitudeOfPowerOfTwo(int e) {
    return static_cast<uint32_t>(e + 127) << 24;
}

// Watches the values of a lane group: whether each is zero or has a
// magnitude in [2^low, 2^high). Subnormals, tiny normals, huge values,
// infinities and NaNs all fail.
struct RangeGuard {
    uint32x4_t smallest;  // of magnitude - 1: a zero wraps to the top
    uint32x4_t largest;   // of magnitude
};

inline RangeGuard StartGuard() {
    return RangeGuard{vdupq_n_u32(0xFFFFFFFFu), vdupq_n_u32(0)};
}

inline void Watch(RangeGuard& guard, float32x4_t v) {
    const uint32x4_t magnitude = vshlq_n_u32(vreinterpretq_u32_f32(v), 1);
    guard.smallest = vminq_u32(guard.smallest, vsubq_u32(magnitude, vdupq_n_u32(1)));
    guard.largest = vmaxq_u32(guard.largest, magnitude);
}

inline bool InRange(const RangeGuard& guard, uint32_t low, uint32_t high) {
    const uint32x4_t ok = vandq_u32(vcgeq_u32(guard.smallest, vdupq_n_u32(low - 1)),
                                    vcltq_u32(guard.largest, vdupq_n_u32(high)));
    const uint32x2_t folded = vpmin_u32(vget_low_u32(ok), vget_high_u32(ok));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
}

// Scalar form of the same test.
inline bool ValueInRange(float v, uint32_t low, uint32_t high) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint32_t magnitude = bits << 1;
    return magnitude == 0 || (magnitude >= low && magnitude < high);
}

// Blur taps: zero or of a magnitude in [2^-40, 2^41). Each is then a
// multiple of 2^-63.
inline bool TapsInRange(const float* taps, int32_t count) {
    for (int32_t j = 0; j < count; ++j) {
        if (!ValueInRange(taps[j], MagnitudeOfPowerOfTwo(-40), MagnitudeOfPowerOfTwo(41))) {
            return false;
        }
    }
    return true;
}

// A value whose only risk is being tiny: the least magnitude - 1 (a zero wraps
// to the top).
inline void WatchTiny(uint32x4_t& smallest, float32x4_t v) {
    const uint32x4_t magnitude = vshlq_n_u32(vreinterpretq_u32_f32(v), 1);
    smallest = vminq_u32(smallest, vsubq_u32(magnitude, vdupq_n_u32(1)));
}

inline bool AllAtLeast(uint32x4_t smallest, uint32_t least) {
    const uint32x4_t ok = vcgeq_u32(smallest, vdupq_n_u32(least));
    const uint32x2_t folded = vpmin_u32(vget_low_u32(ok), vget_high_u32(ok));
    return vget_lane_u32(vpmin_u32(folded, folded), 0) != 0;
}

// The least magnitude, less one, that the matrix row's plane values may
// have (docs/kernel-exactness.md#matrix-row).
constexpr uint32_t kLeastPlaneValue = MagnitudeOfPowerOfTwo(-47) - 1;

}  // namespace
}  // namespace upflow
