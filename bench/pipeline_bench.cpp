// A whole frame through ProcessFrame: a still scene (beside its memory floor),
// moving objects, noise, and the worst case of sixteen full-size boxes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "arm/handheld_scene.h"
#include "scene/scene_generator.h"
#include "pipeline/frame_driver.h"
#include "pipeline/pipeline.h"
#include "testing/golden_scenes.h"

namespace upflow {
namespace {

PipelineContext context;

scene::SceneSpec StillScene() {
    scene::SceneSpec s;
    s.noiseSigma = 0.0f;
    s.objects.push_back({.x = 200.0f, .y = 100.0f, .seed = 4});
    return s;
}

scene::SceneSpec MovingObjectsScene() {
    scene::SceneSpec s;
    s.noiseSigma = 1.0f;
    s.objects.push_back({.x = 60.0f, .y = 200.0f, .vy = -2.5f, .seed = 2});
    s.objects.push_back({.x = 200.0f, .y = 30.0f, .vy = 2.0f, .seed = 3});
    s.objects.push_back({.x = 330.0f, .y = 120.0f, .vx = 2.0f, .vy = -1.0f, .seed = 5});
    s.objects.push_back({.x = 400.0f, .y = 180.0f, .width = 60, .height = 70, .vy = -3.0f,
                         .seed = 6});
    return s;
}

scene::SceneSpec NoiseScene(float sigma) {
    // Sensor noise that changes every frame over the whole picture.
    scene::SceneSpec s;
    s.noiseSigma = sigma;
    return s;
}

void ProcessScene(benchmark::State& state, const scene::SceneSpec& sceneSpec, int frameCount = 12) {
    std::vector<std::vector<uint8_t>> frames(frameCount, std::vector<uint8_t>(kFramePixels));
    for (int i = 0; i < frameCount; ++i) {
        scene::RenderFrame(sceneSpec, i, frames[i].data());
    }
    InitPipeline(context);
    ResultBlock results{};
    const ExclusionZone zones[UPFLOW_ZONE_COUNT] = {};
    int i = 0;
    int64_t boxes = 0;
    for (auto _ : state) {
        ProcessFrame(frames[i].data(), context, &results, 10, 8, zones, 0);
        boxes += context.detections.count;
        i = (i + 1) % frameCount;
    }
    state.counters["boxes/frame"] =
        benchmark::Counter(static_cast<double>(boxes) / static_cast<double>(state.iterations()));
}

void BM_ProcessFrameStill(benchmark::State& state) { ProcessScene(state, StillScene()); }

// The least a still frame must do: clear the FlowField (272 x 960 floats)
// and copy the frame into the previous-frame plane. The still frame is
// measured against this, in the same run.
void BM_IdleFrameMemoryFloor(benchmark::State& state) {
    static float field[kFrameHeight * kFlowStep];
    static uint8_t frame[kFramePixels];
    static uint8_t previous[kFramePixels];
    for (auto _ : state) {
        std::fill_n(field, kFrameHeight * kFlowStep, 0.0f);
        std::memcpy(previous, frame, sizeof previous);
        benchmark::ClobberMemory();
    }
}

// Sixteen detection boxes of 120 x 127 on every frame (the golden digests'
// worst case): every frame alternates between the background and the
// background with sixteen comb-shaped regions changed.
void BM_ProcessFrameWorstCase(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> frames(2, std::vector<uint8_t>(kFramePixels));
    for (int i = 0; i < 2; ++i) testing::RenderWorstCaseFrame(i, frames[i].data());
    InitPipeline(context);
    ResultBlock results{};
    const ExclusionZone zones[UPFLOW_ZONE_COUNT] = {};
    ProcessFrame(frames[0].data(), context, &results, 10, 8, zones, 0);
    int i = 1;
    int64_t boxes = 0;
    for (auto _ : state) {
        ProcessFrame(frames[i].data(), context, &results, 10, 8, zones, 0);
        boxes += context.detections.count;
        i ^= 1;
    }
    state.counters["boxes/frame"] =
        benchmark::Counter(static_cast<double>(boxes) / static_cast<double>(state.iterations()));
}
void BM_ProcessFrameMovingObjects(benchmark::State& state) {
    ProcessScene(state, MovingObjectsScene());
}
// The handheld scene's 20 frames in turn (the step from the last back to the
// first is one frame in 20 that jumps).
void BM_ProcessFrameHandheld(benchmark::State& state) {
    ProcessScene(state, bench::HandheldScene(), bench::kHandheldFrames);
}
void BM_ProcessFrameNoise(benchmark::State& state) {
    ProcessScene(state, NoiseScene(static_cast<float>(state.range(0)) / 10.0f));
}

BENCHMARK(BM_ProcessFrameStill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleFrameMemoryFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFrameWorstCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessFrameMovingObjects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFrameHandheld)->Unit(benchmark::kMillisecond);
// Argument: noise sigma in tenths of a grey level. 4.0 gives the most boxes
// (16 a frame); at 12 the whole frame is one blob, too wide to keep.
BENCHMARK(BM_ProcessFrameNoise)->Arg(30)->Arg(40)->Arg(120)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace upflow
