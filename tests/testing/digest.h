// Digests of pipeline outputs for the golden tests: 64-bit XXH3 of the bytes
// exactly as they lie in memory (both targets are little-endian, so a float
// plane hashes the same on each when its bits are the same).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/image.h"

namespace upflow::testing {

uint64_t Digest(const void* data, size_t bytes);

// The rows of a plane or region, `channels` elements per pixel; the bytes
// between rows (beyond width x channels) take no part.
uint64_t DigestPlane(const ImageU8& plane);
uint64_t DigestPlane(const ImageF32& plane, int32_t channels);

// "0x0123456789abcdef", for messages and for printing a new table.
std::string DigestText(uint64_t digest);

}  // namespace upflow::testing
