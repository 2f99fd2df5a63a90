// Timing of the motion segmentation stages on three 480 x 272 scenes:
//   0 still   - two identical textured frames (no motion);
//   1 objects - four textured rectangles shifted by a few pixels between frames;
//   2 noise   - fresh noise over the whole frame in each frame, strong enough
//               that most pixels change: one blob over nearly the whole frame;
//   3 speckle - weaker fresh noise: about a quarter of the pixels change, the
//               mask breaks into many small blobs.
// Every stage runs on the input the previous stage produced for that scene.
// The stages run the active row kernels; bench/kernel_bench.cpp times each
// kernel in every set the machine runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "common/image.h"
#include "segmentation/blob_extraction.h"
#include "segmentation/blob_filter.h"
#include "segmentation/blob_ranking.h"
#include "segmentation/motion_mask.h"

namespace upflow {
namespace {

constexpr int kSceneCount = 4;
const char* const kSceneNames[kSceneCount] = {"still", "objects", "noise", "speckle"};

struct Plane {
    uint8_t bytes[kFramePixels];
    ImageU8 View() { return ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, bytes}; }
};

struct Scene {
    Plane previous;
    Plane current;
    Plane difference;  // DifferenceMask output
    Plane majority;    // MajorityFilter3x3 of the difference
    Plane mask;        // Dilate3x3 of that: what ExtractBlobs receives
    BlobFilter filter;
    ObjectRect blobs[kBlobCapacity];  // ExtractBlobs output: what RankBlobs receives
};

Scene gScenes[kSceneCount];
Plane gWork;
Plane gScratch;
ObjectRect gWorkBlobs[kBlobCapacity];
QueuePosition gQueueEntries[kFillQueueCapacity];
const FillQueue gQueue{gQueueEntries, kFillQueueCapacity};

uint8_t Texture(int32_t x, int32_t y, std::mt19937& random) {
    return static_cast<uint8_t>(40 + (x * 3 + y * 5) % 90 + random() % 8);
}

void BuildScene(int index, Scene& s) {
    std::mt19937 random(17 + index);
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            s.previous.bytes[y * kFrameWidth + x] = Texture(x, y, random);
        }
    }
    std::memcpy(s.current.bytes, s.previous.bytes, kFramePixels);
    if (index == 1) {
        struct Mover {
            int32_t x, y, width, height, dx, dy;
        } const kMovers[] = {{40, 150, 40, 60, 3, -4}, {200, 60, 30, 30, -2, -5},
                             {300, 180, 60, 40, 4, -3}, {410, 100, 25, 50, 0, -6}};
        for (const Mover& m : kMovers) {
            std::mt19937 pattern(m.x);
            for (int32_t v = 0; v < m.height; ++v) {
                for (int32_t u = 0; u < m.width; ++u) {
                    const uint8_t value = static_cast<uint8_t>(150 + pattern() % 100);
                    s.previous.bytes[(m.y + v) * kFrameWidth + m.x + u] = value;
                    s.current.bytes[(m.y + m.dy + v) * kFrameWidth + m.x + m.dx + u] = value;
                }
            }
        }
    } else if (index >= 2) {
        const uint32_t spread = index == 2 ? 20 : 11;  // |d| > 5 for 52 % or 25 % of the pixels
        for (int32_t i = 0; i < kFramePixels; ++i) {
            s.previous.bytes[i] = static_cast<uint8_t>(110 + random() % spread);
            s.current.bytes[i] = static_cast<uint8_t>(110 + random() % spread);
        }
    }
    ImageU8 previous = s.previous.View();
    ImageU8 current = s.current.View();
    ImageU8 difference = s.difference.View();
    ImageU8 majority = s.majority.View();
    ImageU8 mask = s.mask.View();
    DifferenceMask(previous, current, difference);
    MajorityFilter3x3(difference, majority);
    Dilate3x3(majority, mask);
    std::memcpy(gWork.bytes, s.mask.bytes, kFramePixels);
    ImageU8 work = gWork.View();
    ExtractBlobs(work, s.filter, s.blobs, gQueue);
}

Scene& SceneFor(benchmark::State& state) {
    static const bool built = [] {
        for (int i = 0; i < kSceneCount; ++i) BuildScene(i, gScenes[i]);
        return true;
    }();
    (void)built;
    const int index = static_cast<int>(state.range(0));
    state.SetLabel(kSceneNames[index]);
    return gScenes[index];
}

void PixelRate(benchmark::State& state) {
    state.counters["pixels/s"] = benchmark::Counter(
        static_cast<double>(kFramePixels) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DifferenceMask(benchmark::State& state) {
    Scene& s = SceneFor(state);
    ImageU8 previous = s.previous.View();
    ImageU8 current = s.current.View();
    ImageU8 out = gWork.View();
    for (auto _ : state) {
        DifferenceMask(previous, current, out);
        benchmark::ClobberMemory();
    }
    PixelRate(state);
}

template <int (*Filter)(const ImageU8&, ImageU8&), Plane Scene::*Input>
void BM_Filter(benchmark::State& state) {
    Scene& s = SceneFor(state);
    ImageU8 in = (s.*Input).View();
    ImageU8 out = gWork.View();
    for (auto _ : state) {
        Filter(in, out);
        benchmark::ClobberMemory();
    }
    PixelRate(state);
}

// The whole stage as the driver calls it (difference, majority, dilation).
void BM_BuildMotionMask(benchmark::State& state) {
    Scene& s = SceneFor(state);
    ImageU8 previous = s.previous.View();
    ImageU8 current = s.current.View();
    ImageU8 out = gWork.View();
    MotionMaskState maskState{gScratch.View(), false};
    BuildMotionMask(current, previous, out, maskState);  // first call: no previous frame yet
    for (auto _ : state) {
        BuildMotionMask(current, previous, out, maskState);
        benchmark::ClobberMemory();
    }
    PixelRate(state);
}

// The scan consumes its mask, so every iteration restores it first; the cost
// of that copy alone is BM_MaskCopy.
void BM_ExtractBlobs(benchmark::State& state) {
    Scene& s = SceneFor(state);
    ImageU8 work = gWork.View();
    BlobFilter filter;
    for (auto _ : state) {
        std::memcpy(gWork.bytes, s.mask.bytes, kFramePixels);
        ExtractBlobs(work, filter, gWorkBlobs, gQueue);
        benchmark::ClobberMemory();
    }
    state.counters["blobs"] = filter.blobCount;
}

void BM_MaskCopy(benchmark::State& state) {
    Scene& s = SceneFor(state);
    for (auto _ : state) {
        std::memcpy(gWork.bytes, s.mask.bytes, kFramePixels);
        benchmark::ClobberMemory();
    }
}

// Ranking reorders in place, so every iteration restores the scene's records
// (blobCount x 32 bytes) first.
void BM_RankBlobs(benchmark::State& state) {
    Scene& s = SceneFor(state);
    const size_t bytes = static_cast<size_t>(s.filter.blobCount) * sizeof(ObjectRect);
    int32_t ranked = 0;
    for (auto _ : state) {
        std::memcpy(gWorkBlobs, s.blobs, bytes);
        ranked = RankBlobs(s.filter, gWorkBlobs);
        benchmark::DoNotOptimize(ranked);
        benchmark::ClobberMemory();
    }
    state.counters["blobs"] = s.filter.blobCount;
    state.counters["ranked"] = ranked;
}

// The quadratic worst case of the ranking: a full set of records that all
// reach their minimum side, in increasing order of area.
void BM_RankBlobsAllRanked(benchmark::State& state) {
    static ObjectRect input[kBlobCapacity];
    for (int32_t k = 0; k < kBlobCapacity; ++k) {
        input[k] = ObjectRect{};
        input[k].x = k % 40 * 12;
        input[k].y = k / 40 % 8;
        input[k].width = 10 + k % 7;
        input[k].height = 10 + k / 7 % 5;
    }
    BlobFilter filter;
    filter.blobCount = kBlobCapacity;
    int32_t ranked = 0;
    for (auto _ : state) {
        std::memcpy(gWorkBlobs, input, sizeof input);
        ranked = RankBlobs(filter, gWorkBlobs);
        benchmark::DoNotOptimize(ranked);
        benchmark::ClobberMemory();
    }
    state.counters["ranked"] = ranked;
}
BENCHMARK(BM_RankBlobsAllRanked);

#define UPFLOW_SCENES ArgName("scene")->DenseRange(0, kSceneCount - 1)

BENCHMARK(BM_DifferenceMask)->UPFLOW_SCENES;
BENCHMARK(BM_Filter<MajorityFilter3x3, &Scene::difference>)->Name("BM_MajorityFilter3x3")->UPFLOW_SCENES;
BENCHMARK(BM_Filter<Dilate3x3, &Scene::majority>)->Name("BM_Dilate3x3")->UPFLOW_SCENES;
BENCHMARK(BM_BuildMotionMask)->UPFLOW_SCENES;
BENCHMARK(BM_ExtractBlobs)->UPFLOW_SCENES;
BENCHMARK(BM_MaskCopy)->UPFLOW_SCENES;
BENCHMARK(BM_RankBlobs)->UPFLOW_SCENES;

}  // namespace
}  // namespace upflow
