// Small owned planes for the segmentation tests: drawn from text or from
// rectangles, with padding bytes past the width of every row to catch stray writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/image.h"

namespace upflow::testing {

inline constexpr uint8_t kPadByte = 0xEE;

struct Plane {
    std::vector<uint8_t> bytes;  // exactly step x height, so ASan sees a read past the end
    ImageU8 view;

    Plane(int32_t width, int32_t height, int32_t step, uint8_t fill = 0)
        : bytes(static_cast<size_t>(step) * static_cast<size_t>(height), kPadByte),
          view{width, height, step, nullptr} {
        view.data = bytes.data();
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) At(x, y) = fill;
        }
    }
    Plane(int32_t width, int32_t height) : Plane(width, height, width) {}
    Plane(const Plane& other) : bytes(other.bytes), view(other.view) { view.data = bytes.data(); }
    Plane& operator=(const Plane&) = delete;

    uint8_t& At(int32_t x, int32_t y) { return bytes[static_cast<size_t>(y) * view.step + x]; }

    void FillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t value = 255) {
        for (int32_t v = y; v < y + height; ++v) {
            for (int32_t u = x; u < x + width; ++u) At(u, v) = value;
        }
    }

    int32_t CountSet() const {
        int32_t count = 0;
        for (int32_t y = 0; y < view.height; ++y) {
            for (int32_t x = 0; x < view.width; ++x) count += bytes[static_cast<size_t>(y) * view.step + x] != 0;
        }
        return count;
    }

    // True when no byte past the width of a row has changed.
    bool PaddingIntact() const {
        for (int32_t y = 0; y < view.height; ++y) {
            for (int32_t x = view.width; x < view.step; ++x) {
                if (bytes[static_cast<size_t>(y) * view.step + x] != kPadByte) return false;
            }
        }
        return true;
    }
};

// '#' is 255, anything else 0; every row as wide as the first.
inline Plane PlaneFromArt(std::initializer_list<const char*> rows) {
    const int32_t width = static_cast<int32_t>(std::string(*rows.begin()).size());
    Plane plane(width, static_cast<int32_t>(rows.size()));
    int32_t y = 0;
    for (const char* row : rows) {
        for (int32_t x = 0; x < width; ++x) plane.At(x, y) = row[x] == '#' ? 255 : 0;
        ++y;
    }
    return plane;
}

// The plane as text: '#' for 255, '.' for 0, '?' for any other value.
inline std::string ArtOf(const ImageU8& view) {
    std::string art;
    for (int32_t y = 0; y < view.height; ++y) {
        for (int32_t x = 0; x < view.width; ++x) {
            const uint8_t value = view.data[static_cast<size_t>(y) * view.step + x];
            art += value == 255 ? '#' : value == 0 ? '.' : '?';
        }
        art += '\n';
    }
    return art;
}

inline std::string ArtOf(std::initializer_list<const char*> rows) {
    std::string art;
    for (const char* row : rows) {
        art += row;
        art += '\n';
    }
    return art;
}

}  // namespace upflow::testing
