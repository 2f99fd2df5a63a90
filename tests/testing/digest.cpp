/*
 * Hashes a raw buffer in one call, and a plane by feeding its rows in order to one streaming XXH3
 * state.
 */
#include "testing/digest.h"

#include <cinttypes>
#include <cstdio>

// xxHash used header-only, so a cross build needs no target library of it.
#include "testing/xxhash_inline.h"

namespace upflow::testing {
namespace {

template <typename T>
uint64_t DigestRows(const ImageView<T>& plane, int32_t elementsPerRow) {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (int32_t y = 0; y < plane.height; ++y) {
        // `step` counts elements of T, not bytes; widening before the multiplication keeps large
        // offsets from overflowing int32_t.
        const T* row = plane.data + static_cast<ptrdiff_t>(y) * plane.step;
        XXH3_64bits_update(&state, row, static_cast<size_t>(elementsPerRow) * sizeof(T));
    }
    // Dimensions are not hashed: 4x2 and 2x4 planes holding the same byte sequence digest alike.
    return XXH3_64bits_digest(&state);
}

}  // namespace

uint64_t Digest(const void* data, size_t bytes) { return XXH3_64bits(data, bytes); }

uint64_t DigestPlane(const ImageU8& plane) { return DigestRows(plane, plane.width); }

uint64_t DigestPlane(const ImageF32& plane, int32_t channels) {
    return DigestRows(plane, plane.width * channels);
}

std::string DigestText(uint64_t digest) {
    // Needs 19: "0x", 16 digits and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, digest);
    return text;
}

}  // namespace upflow::testing
