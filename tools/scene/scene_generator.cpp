#include "scene/scene_generator.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace upflow::scene {
namespace {

// A counter-based hash: every random value of a scene is a function of a few
// integers (seed, frame, pixel, ...), never of a generator's running state.
uint32_t Mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t h = Mix(a + 0x9e3779b9u);
    h = Mix(h ^ (b + 0x85ebca6bu));
    h = Mix(h ^ (c + 0xc2b2ae35u));
    return Mix(h ^ (d + 0x27d4eb2fu));
}

float Unit(uint32_t h) { return static_cast<float>(h >> 8) * (1.0f / 16777216.0f); }  // [0, 1)

float SmoothStep(float t) { return t * t * (3.0f - 2.0f * t); }

// Value noise: random values on a lattice of `cell` pixels, blended smoothly.
// Returns roughly [-1, 1).
float ValueNoise(uint32_t seed, uint32_t octave, float x, float y, float cell) {
    const float fx = x / cell;
    const float fy = y / cell;
    const float x0f = std::floor(fx);
    const float y0f = std::floor(fy);
    const float tx = SmoothStep(fx - x0f);
    const float ty = SmoothStep(fy - y0f);
    // Lattice indices wrap in 32 bits on purpose; only their hash matters.
    const uint32_t ix = static_cast<uint32_t>(static_cast<int32_t>(x0f));
    const uint32_t iy = static_cast<uint32_t>(static_cast<int32_t>(y0f));
    const float v00 = Unit(Hash(seed, octave, ix, iy));
    const float v10 = Unit(Hash(seed, octave, ix + 1u, iy));
    const float v01 = Unit(Hash(seed, octave, ix, iy + 1u));
    const float v11 = Unit(Hash(seed, octave, ix + 1u, iy + 1u));
    const float top = v00 + (v10 - v00) * tx;
    const float bottom = v01 + (v11 - v01) * tx;
    const float v = top + (bottom - top) * ty;
    return 2.0f * v - 1.0f;
}

// Medium-contrast, smooth background: grey levels around 115, mostly 70..160.
float Background(uint32_t seed, float fx, float fy) {
    float v = 115.0f;
    v += 40.0f * ValueNoise(seed, 1, fx, fy, 56.0f);
    v += 18.0f * ValueNoise(seed, 2, fx, fy, 17.0f);
    v += 8.0f * ValueNoise(seed, 3, fx, fy, 6.0f);
    return v;
}

// Sensor noise of one pixel: the sum of four uniform bytes (Irwin-Hall), which
// is close to a normal distribution but bounded at about 3.5 sigma, so that a
// frame-to-frame difference above 5 grey levels stays rare at sigma 1.
float SensorNoise(uint32_t seed, int32_t frame, int32_t pixel, float sigma) {
    const uint32_t h = Hash(seed, 0x6e6f6973u, static_cast<uint32_t>(frame),
                            static_cast<uint32_t>(pixel));
    const int32_t sum = static_cast<int32_t>((h & 0xffu) + ((h >> 8) & 0xffu) +
                                             ((h >> 16) & 0xffu) + (h >> 24));
    // Four uniform bytes: mean 510, standard deviation sqrt(4 * (256^2 - 1) / 12).
    const float standardDeviation = 147.80f;
    return static_cast<float>(sum - 510) / standardDeviation * sigma;
}

// An object's own texture, texel by texel: strong contrast (about +-70 around
// a mean that stands apart from the background) with structure of a few pixels.
std::vector<float> ObjectTexture(const MovingObject& object) {
    const int32_t w = object.width;
    const int32_t h = object.height;
    std::vector<float> texels(static_cast<size_t>(w) * static_cast<size_t>(h));
    const float mean = (Mix(object.seed) & 1u) != 0 ? 175.0f : 65.0f;
    for (int32_t v = 0; v < h; ++v) {
        for (int32_t u = 0; u < w; ++u) {
            const float fu = static_cast<float>(u);
            const float fv = static_cast<float>(v);
            float t = mean;
            t += 55.0f * ValueNoise(object.seed, 11, fu, fv, 5.0f);
            t += 20.0f * ValueNoise(object.seed, 12, fu, fv, 2.5f);
            texels[static_cast<size_t>(v) * static_cast<size_t>(w) + static_cast<size_t>(u)] =
                std::clamp(t, 0.0f, 255.0f);
        }
    }
    return texels;
}

// Overlap of the pixel [p, p + 1) with the span [start, start + length).
float Coverage(int32_t p, float start, float length) {
    const float lo = std::max(static_cast<float>(p), start);
    const float hi = std::min(static_cast<float>(p + 1), start + length);
    return hi > lo ? hi - lo : 0.0f;
}

void DrawObject(const MovingObject& object, int32_t index, std::vector<float>& plane) {
    if (object.width <= 0 || object.height <= 0) {
        return;
    }
    if (index < object.firstFrame || index > object.lastFrame) {
        return;
    }
    const float t = static_cast<float>(index);
    const float left = object.x + object.vx * t;
    const float top = object.y + object.vy * t;
    const float w = static_cast<float>(object.width);
    const float h = static_cast<float>(object.height);
    // Clip in float first: a far-away object must not overflow an int.
    const float x0f = std::max(std::floor(left), 0.0f);
    const float x1f = std::min(std::ceil(left + w), static_cast<float>(kFrameWidth));
    const float y0f = std::max(std::floor(top), 0.0f);
    const float y1f = std::min(std::ceil(top + h), static_cast<float>(kFrameHeight));
    if (!(x0f < x1f) || !(y0f < y1f)) {
        return;  // entirely outside (or NaN)
    }
    const int32_t x0 = static_cast<int32_t>(x0f);
    const int32_t x1 = static_cast<int32_t>(x1f);
    const int32_t y0 = static_cast<int32_t>(y0f);
    const int32_t y1 = static_cast<int32_t>(y1f);

    const std::vector<float> texels = ObjectTexture(object);
    auto texel = [&](int32_t u, int32_t v) {
        u = std::clamp(u, 0, object.width - 1);
        v = std::clamp(v, 0, object.height - 1);
        return texels[static_cast<size_t>(v) * static_cast<size_t>(object.width) +
                      static_cast<size_t>(u)];
    };
    for (int32_t py = y0; py < y1; ++py) {
        const float ay = Coverage(py, top, h);
        // Texel k has its centre at top + k + 0.5; the pixel centre is py + 0.5.
        const float sv = static_cast<float>(py) - top;
        const float v0f = std::floor(sv);
        const float fv = sv - v0f;
        const int32_t v0 = static_cast<int32_t>(v0f);
        for (int32_t px = x0; px < x1; ++px) {
            const float alpha = Coverage(px, left, w) * ay;
            if (alpha <= 0.0f) {
                continue;
            }
            const float su = static_cast<float>(px) - left;
            const float u0f = std::floor(su);
            const float fu = su - u0f;
            const int32_t u0 = static_cast<int32_t>(u0f);
            const float a = texel(u0, v0) + (texel(u0 + 1, v0) - texel(u0, v0)) * fu;
            const float b = texel(u0, v0 + 1) + (texel(u0 + 1, v0 + 1) - texel(u0, v0 + 1)) * fu;
            const float sample = a + (b - a) * fv;
            float& dst = plane[static_cast<size_t>(py) * kFrameWidth + static_cast<size_t>(px)];
            dst = dst + (sample - dst) * alpha;
        }
    }
}

}  // namespace

void RenderFrame(const SceneSpec& plan, int32_t index, uint8_t* out) {
    // The camera's displacement in this frame (the scene moves the other way).
    float shiftX = 0.0f, shiftY = 0.0f;
    if (plan.shakeAmplitude > 0.0f && index >= plan.shakeFirst && plan.shakePeriod > 0.0f) {
        const float phase = 6.2831853f * static_cast<float>(index - plan.shakeFirst) / plan.shakePeriod;
        shiftY = plan.shakeAmplitude * std::sin(phase);
        shiftX = plan.shakeAmplitude / 3.0f * std::sin(phase / 1.7f);
    }
    // 0 before the cut, 1 once the new view has taken over.
    float cut = 0.0f;
    if (index >= plan.cutFrame) {
        const int32_t frames = std::max(plan.cutFrames, 1);
        cut = std::min(1.0f, static_cast<float>(index - plan.cutFrame + 1) / static_cast<float>(frames));
    }
    std::vector<float> plane(static_cast<size_t>(kFramePixels));
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            const float fx = static_cast<float>(x) + shiftX, fy = static_cast<float>(y) + shiftY;
            float v = cut < 1.0f ? Background(plan.seed, fx, fy) : 0.0f;
            if (cut > 0.0f) {
                v = v * (1.0f - cut) + Background(plan.cutSeed, fx, fy) * cut;
            }
            plane[static_cast<size_t>(y) * kFrameWidth + static_cast<size_t>(x)] = v;
        }
    }
    for (MovingObject object : plan.objects) {
        object.x -= shiftX;
        object.y -= shiftY;
        DrawObject(object, index, plane);
    }
    int32_t delta = 0;
    for (const BrightnessStep& step : plan.brightnessSteps) {
        if (index >= step.frame) {
            delta = std::clamp(delta + std::clamp(step.delta, -255, 255), -255, 255);
        }
    }
    const float sigma = std::isfinite(plan.noiseSigma) ? std::max(plan.noiseSigma, 0.0f) : 0.0f;
    const float offset = static_cast<float>(delta);
    for (int32_t i = 0; i < kFramePixels; ++i) {
        float v = plane[static_cast<size_t>(i)] + offset;
        if (sigma > 0.0f) {
            v += SensorNoise(plan.seed, index, i, sigma);
        }
        v = std::clamp(std::floor(v + 0.5f), 0.0f, 255.0f);
        out[i] = static_cast<uint8_t>(v);
    }
}

const std::vector<std::string_view>& BuiltinSceneNames() {
    static const std::vector<std::string_view> names = {"demo",   "rising", "falling", "slow",
                                                        "static", "noise",  "shake",   "cut"};
    return names;
}

bool BuiltinScene(std::string_view name, SceneSpec& out) {
    SceneSpec plan;
    if (name == "demo") {
        // A 30 x 50 object rises from near the bottom at 3.5 px/frame (fast
        // enough for its row), a second one falls on the right, the sensor is
        // noisy, and at frame 70 the whole picture brightens at once.
        plan.seed = 7;
        plan.noiseSigma = 1.0f;
        plan.frameCount = 100;
        plan.objects.push_back({.x = 120.0f, .y = 215.0f, .vx = 0.25f, .vy = -3.5f, .seed = 3,
                                .lastFrame = 60});
        plan.objects.push_back({.x = 340.0f, .y = 10.0f, .vx = 0.0f, .vy = 2.5f, .seed = 4,
                                .firstFrame = 10, .lastFrame = 80});
        plan.brightnessSteps.push_back({.frame = 70, .delta = 14});
    } else if (name == "rising") {
        plan.seed = 11;
        plan.frameCount = 50;
        plan.objects.push_back({.x = 200.0f, .y = 210.0f, .vy = -3.5f, .seed = 5});
    } else if (name == "falling") {
        plan.seed = 12;
        plan.frameCount = 50;
        plan.objects.push_back({.x = 200.0f, .y = 10.0f, .vy = 3.5f, .seed = 6});
    } else if (name == "slow") {
        plan.seed = 13;
        plan.frameCount = 60;
        plan.objects.push_back({.x = 200.0f, .y = 200.0f, .vy = -0.4f, .seed = 8});
    } else if (name == "static") {
        plan.seed = 14;
        plan.noiseSigma = 0.0f;
        plan.frameCount = 30;
        plan.objects.push_back({.x = 200.0f, .y = 120.0f, .seed = 9});
    } else if (name == "noise") {
        plan.seed = 15;
        plan.frameCount = 60;
    } else if (name == "shake") {
        plan.seed = 16;
        plan.frameCount = 60;
        plan.objects.push_back({.x = 90.0f, .y = 150.0f, .vx = 0.3f, .seed = 17});
        plan.objects.push_back({.x = 330.0f, .y = 60.0f, .vy = 0.2f, .seed = 18});
        plan.shakeAmplitude = 5.0f;
        plan.shakeFirst = 20;
    } else if (name == "cut") {
        plan.seed = 19;
        plan.frameCount = 60;
        plan.objects.push_back({.x = 200.0f, .y = 210.0f, .vy = -3.5f, .seed = 20, .lastFrame = 29});
        plan.cutFrame = 30;
        plan.cutFrames = 6;
        plan.cutSeed = 34;
    } else {
        return false;
    }
    out = std::move(plan);
    return true;
}

}  // namespace upflow::scene
