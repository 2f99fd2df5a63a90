// Images shared by the flow tests: textured frames with a known displacement
// and small float planes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/image.h"
#include "flow/flow_update.h"

namespace upflow::flow_test {

// The flow rows' scratch for UpdateFlow, one for the whole test program.
inline float* FlowRowsScratch() {
    static std::vector<float> scratch(kFlowRowsScratchFloats);
    return scratch.data();
}

// Smooth texture with structure in every direction and wavelengths of 9 to 40
// pixels, in grey levels 20 .. 235.
inline double Texture(double x, double y) {
    const double v = 128.0 + 38.0 * std::sin(0.21 * x + 0.05 * y) + 30.0 * std::cos(0.17 * y - 0.08 * x) +
                     20.0 * std::sin(0.13 * x + 0.29 * y + 1.0) + 12.0 * std::cos(0.43 * x - 0.31 * y + 2.0) +
                     8.0 * std::sin(0.6 * y + 0.2 * x);
    return v;
}

inline uint8_t ToGrey(double v) {
    const double r = std::floor(v + 0.5);
    return static_cast<uint8_t>(r < 0.0 ? 0.0 : (r > 255.0 ? 255.0 : r));
}

// A pair of full frames: `current` shows the texture of `previous` moved by
// (dx, dy) (dy positive downwards), so the true flow is (dx, dy) everywhere.
struct FramePair {
    std::vector<uint8_t> previous = std::vector<uint8_t>(kFramePixels);
    std::vector<uint8_t> current = std::vector<uint8_t>(kFramePixels);

    ImageU8 PreviousRegion(int32_t x, int32_t y, int32_t w, int32_t h) {
        return Region(ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, previous.data()}, x, y, w, h);
    }
    ImageU8 CurrentRegion(int32_t x, int32_t y, int32_t w, int32_t h) {
        return Region(ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, current.data()}, x, y, w, h);
    }
};

inline FramePair MakeShiftedFrames(double dx, double dy, double phase = 0.0) {
    FramePair pair;
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            pair.previous[y * kFrameWidth + x] = ToGrey(Texture(x + phase, y));
            pair.current[y * kFrameWidth + x] = ToGrey(Texture(x - dx + phase, y - dy));
        }
    }
    return pair;
}

// A frame-sized flow field (two floats per pixel, step 960).
struct FlowFrame {
    std::vector<float> data = std::vector<float>(static_cast<size_t>(kFrameHeight) * kFlowStep, 0.0f);

    ImageF32 RegionAt(int32_t x, int32_t y, int32_t w, int32_t h) {
        return Region(ImageF32{kFrameWidth, kFrameHeight, kFlowStep, data.data()}, x, y, w, h, 2);
    }
};

// Scratch for the blur's row pass, as the flow's work planes hold it.
inline float* BlurScratch() {
    static std::vector<float> scratch(kFramePixels);
    return scratch.data();
}

// A float plane with `channels` floats per pixel, rows packed.
struct FloatPlane {
    int32_t channels;
    std::vector<float> data;
    ImageF32 view;

    FloatPlane(int32_t w, int32_t h, int32_t channelCount = 1, float fill = 0.0f)
        : channels(channelCount),
          data(static_cast<size_t>(w) * h * channelCount, fill),
          view{w, h, w * channelCount, data.data()} {}
    FloatPlane(const FloatPlane&) = delete;  // the view points into this plane's own data
    FloatPlane& operator=(const FloatPlane&) = delete;

    float* Pixel(int32_t x, int32_t y) {
        return data.data() + static_cast<size_t>(y) * view.step + static_cast<size_t>(channels) * x;
    }
};

inline bool SameBits(float a, float b) {
    uint32_t ua;
    uint32_t ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

// Index of the first float that differs bit for bit, or -1.
inline long FirstDifference(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!SameBits(a[i], b[i])) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace upflow::flow_test
