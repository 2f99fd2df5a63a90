// The handheld scene: a handheld camera swaying over a textured indoor scene
// with things moving in it, about ten boxes a frame whose areas add up to
// about 28 % of the frame. Measured on the camera target from the frames
// worst_case_frames --handheld writes (scripts/arm-insns.sh) and natively by
// bench/pipeline_bench.cpp.
#pragma once

#include "scene/scene_generator.h"

namespace upflow::bench {

// A frame function of the index alone, like every generated scene.
inline scene::SceneSpec HandheldScene() {
    scene::SceneSpec plan;
    plan.seed = 41;
    plan.noiseSigma = 1.0f;
    plan.frameCount = 100000;
    struct Thing {
        float x, y;
        int32_t width, height;
        float vx, vy;
    };
    constexpr Thing kThings[] = {
        {20, 30, 40, 70, 0.9f, 0.3f},    {95, 150, 56, 44, -0.7f, -0.5f}, {170, 20, 30, 60, 0.4f, 0.8f},
        {240, 120, 64, 50, -1.1f, 0.2f}, {330, 40, 36, 80, 0.6f, -0.4f},  {400, 160, 50, 60, -0.5f, -0.9f},
        {60, 200, 70, 40, 1.2f, -0.3f},  {300, 200, 44, 56, 0.3f, -1.0f}, {200, 80, 26, 34, -0.8f, 0.6f},
        {430, 60, 34, 46, -1.0f, 0.5f},  {130, 90, 30, 30, 0.5f, 0.9f},   {360, 110, 40, 36, 0.8f, 0.7f},
    };
    uint32_t seed = 60;
    for (const Thing& thing : kThings) {
        plan.objects.push_back({.x = thing.x, .y = thing.y, .width = thing.width, .height = thing.height,
                                .vx = thing.vx, .vy = thing.vy, .seed = seed++});
    }
    plan.shakeAmplitude = 2.5f;
    plan.shakeFirst = 0;
    plan.shakePeriod = 9.0f;
    return plan;
}

// The frames the measurements take of it.
inline constexpr int kHandheldFrames = 20;

}  // namespace upflow::bench
