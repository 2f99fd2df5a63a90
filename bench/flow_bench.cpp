// Speed of the dense flow: whole regions as the driver hands them over, a
// worst-case frame, and the stages one by one, on the row kernels in use and
// on every row-kernel set the machine runs (BM_.../set:reference, set:sse2,
// set:avx2, set:neon), side by side in one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/image.h"
#include "kernels/kernel_dispatch.h"
#include "flow/flow_pyramid.h"
#include "flow/flow_update.h"
#include "flow/gaussian_blur.h"
#include "flow/polynomial_expansion.h"

namespace upflow {
namespace {

// A frame pair with a smooth texture moved by (1.5, -2) pixels.
struct Frames {
    std::vector<uint8_t> previous = std::vector<uint8_t>(kFramePixels);
    std::vector<uint8_t> current = std::vector<uint8_t>(kFramePixels);
    // Two floats a pixel, one per axis; kFlowStep counts floats rather than pixels, so height
    // times step is the length of the whole field.
    std::vector<float> flow = std::vector<float>(static_cast<size_t>(kFrameHeight) * kFlowStep);
    FlowWorkPlanes planes{};

    Frames() {
        for (int32_t y = 0; y < kFrameHeight; ++y) {
            for (int32_t x = 0; x < kFrameWidth; ++x) {
                previous[y * kFrameWidth + x] = Grey(x, y);
                // A point at (x, y) in the previous frame turns up at (x + 1.5, y - 2) here. The
                // texture is a formula, so it is evaluated at the fractional position and needs no
                // interpolation.
                current[y * kFrameWidth + x] = Grey(x - 1.5, y + 2.0);
            }
        }
        InitFlowWorkBuffers(planes);
    }
    // The three waves add up to at most 60 + 40 + 20 = 120 either side of 128, so v stays within 8
    // to 248 and the cast needs no clamp. Larger amplitudes would need one.
    static uint8_t Grey(double x, double y) {
        const double v = 128.0 + 60.0 * std::sin(0.21 * x + 0.05 * y) + 40.0 * std::cos(0.17 * y - 0.08 * x) +
                         20.0 * std::sin(0.43 * x - 0.31 * y);
        return static_cast<uint8_t>(v);
    }
    ImageU8 Previous() { return ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, previous.data()}; }
    ImageU8 Current() { return ImageU8{kFrameWidth, kFrameHeight, kFrameWidth, current.data()}; }
    ImageF32 Flow() { return ImageF32{kFrameWidth, kFrameHeight, kFlowStep, flow.data()}; }

    // The result is written through a view into `flow`, so callers look for it there. The member
    // hides the free function of the same name, hence the `upflow::` on the calls inside.
    void Region(int32_t x, int32_t y, int32_t w, int32_t h) {
        ImageF32 f = upflow::Region(Flow(), x, y, w, h, 2);
        ComputeFlowPyramid(upflow::Region(Previous(), x, y, w, h), upflow::Region(Current(), x, y, w, h), f, planes);
    }
};

// Built on the first call, which each benchmark makes before its timing loop, so rendering the
// frames is not timed. The one object serves all its callers, and the flow field keeps what the
// previous benchmark left in it.
Frames& SharedFrames() {
    static Frames frames;
    return frames;
}

void BM_FlowRegion(benchmark::State& state) {
    Frames& frames = SharedFrames();
    const int32_t w = static_cast<int32_t>(state.range(0));
    const int32_t h = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        // The clear covers the whole field, not just the region, and is part of the measured time;
        // it weighs most on the smallest region.
        std::fill(frames.flow.begin(), frames.flow.end(), 0.0f);
        frames.Region(100, 60, w, h);
        benchmark::DoNotOptimize(frames.flow.data());
    }
    // The top level is an index counted from 0, so one is added to give the number of levels.
    state.counters["levels"] = PyramidTopLevel(w, h) + 1;
    // The product starts from the 64-bit iteration count, which keeps the pixel total from
    // overflowing 32 bits on a long run.
    state.SetItemsProcessed(state.iterations() * w * h);
}

// The most a frame can ask for: 16 boxes of the largest size (120 x 127),
// overlapping as boxes may, after one clear of the whole field.
void BM_FlowWorstCaseFrame(benchmark::State& state) {
    Frames& frames = SharedFrames();
    for (auto _ : state) {
        std::fill(frames.flow.begin(), frames.flow.end(), 0.0f);
        for (int32_t i = 0; i < 16; ++i) {
            // A grid of four by four: x is 0, 120, 240 or 360 and y is 0, 48, 96 or 144. The last
            // box ends at column 480 and row 271, just inside the 480 x 272 frame. Boxes in a
            // column start 48 rows apart but are 127 high, so neighbours share 79 rows.
            const int32_t x = (i % 4) * 120;
            const int32_t y = (i / 4) * 48;
            frames.Region(x, y, 120, 127);
        }
        benchmark::DoNotOptimize(frames.flow.data());
    }
}

void BM_GaussianBlur(benchmark::State& state) {
    Frames& frames = SharedFrames();
    const int32_t w = static_cast<int32_t>(state.range(0));
    const int32_t h = static_cast<int32_t>(state.range(1));
    const int32_t kernel = static_cast<int32_t>(state.range(2));
    // Kernel 9 gives 8 / 5 - 0.1 = 1.5 and kernel 19 gives 18 / 5 - 0.1 = 3.5; kernel 3 passes 0
    // instead of a width of its own.
    const float sigma = kernel == 3 ? 0.0f : static_cast<float>((kernel - 1) / 5.0 - 0.1);
    std::vector<float> out(kFramePixels);
    std::vector<float> scratch(kFramePixels);
    const ImageU8 src = upflow::Region(frames.Previous(), 0, 0, w, h);
    for (auto _ : state) {
        // Made anew in each iteration, so that every call starts from the same empty view over the
        // same storage.
        ImageF32 dst{0, 0, 0, out.data()};
        GaussianBlur(src, dst, kernel, kernel, sigma, sigma, scratch.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}

// Planes of one 120 x 127 level: two expansions, a flow and the matrices.
struct LevelPlanes {
    static constexpr int32_t kW = 120;
    static constexpr int32_t kH = 127;
    std::vector<float> image0 = std::vector<float>(kW * kH);
    std::vector<float> image1 = std::vector<float>(kW * kH);
    // Expansions and matrices hold five floats a pixel, the flow two. The steps of the views below
    // count floats: 600 for r0, r1 and m, 240 for the flow.
    std::vector<float> r0 = std::vector<float>(kW * kH * 5);
    std::vector<float> r1 = std::vector<float>(kW * kH * 5);
    std::vector<float> flow = std::vector<float>(kW * kH * 2);
    std::vector<float> m = std::vector<float>(kW * kH * 5);

    LevelPlanes() {
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                image0[y * kW + x] = Frames::Grey(x, y);
                image1[y * kW + x] = Frames::Grey(x - 1.5, y + 2.0);
            }
        }
        ImageF32 e0 = R0();
        ImageF32 e1 = R1();
        PolynomialExpansion(Image0(), e0);
        PolynomialExpansion(ImageF32{kW, kH, kW, image1.data()}, e1);
        for (int32_t i = 0; i < kW * kH; ++i) {
            // One fractional displacement for the whole level, so R1 is sampled between pixels.
            // Some targets fall outside: columns 0 and 1 land at -1.4 and -0.4, and rows 125 and
            // 126 land beyond the last row.
            flow[2 * i] = -1.4f;
            flow[2 * i + 1] = 1.9f;
        }
    }
    ImageF32 Image0() { return ImageF32{kW, kH, kW, image0.data()}; }
    ImageF32 R0() { return ImageF32{kW, kH, kW * 5, r0.data()}; }
    ImageF32 R1() { return ImageF32{kW, kH, kW * 5, r1.data()}; }
    ImageF32 Flow() { return ImageF32{kW, kH, kW * 2, flow.data()}; }
    ImageF32 M() { return ImageF32{kW, kH, kW * 5, m.data()}; }
};

void BM_PolynomialExpansion(benchmark::State& state) {
    LevelPlanes planes;
    for (auto _ : state) {
        ImageF32 e = planes.R0();
        PolynomialExpansion(planes.Image0(), e);
        benchmark::DoNotOptimize(planes.r0.data());
    }
    state.SetItemsProcessed(state.iterations() * LevelPlanes::kW * LevelPlanes::kH);
}

void BM_UpdateMatrices(benchmark::State& state) {
    LevelPlanes planes;
    for (auto _ : state) {
        ImageF32 m = planes.M();
        UpdateMatrices(planes.R0(), planes.R1(), planes.Flow(), 0, LevelPlanes::kH, m);
        benchmark::DoNotOptimize(planes.m.data());
    }
    state.SetItemsProcessed(state.iterations() * LevelPlanes::kW * LevelPlanes::kH);
}

void BM_UpdateFlow(benchmark::State& state) {
    LevelPlanes planes;
    const int update = static_cast<int>(state.range(0));
    ImageF32 m = planes.M();
    // Fills the matrices before timing starts; without it the first update would work from a plane
    // of zeros.
    UpdateMatrices(planes.R0(), planes.R1(), planes.Flow(), 0, LevelPlanes::kH, m);
    std::vector<float> scratch(kFlowRowsScratchFloats);
    for (auto _ : state) {
        // The view is new but the storage is not: neither the flow nor the matrices are reset, so
        // each iteration goes on from what the last one left.
        ImageF32 flow = planes.Flow();
        UpdateFlow(planes.R0(), planes.R1(), flow, m, kFlowWindowSize, update, scratch.data());
        benchmark::DoNotOptimize(planes.flow.data());
    }
    state.SetItemsProcessed(state.iterations() * LevelPlanes::kW * LevelPlanes::kH);
}

// Registers `fn` under its own name, on the row kernels in use (the best the
// machine runs, or those UPFLOW_KERNELS names), and once more per kernel set
// the machine runs as `name/set:<set>`, to compare them side by side in one
// run. `configure` adds the arguments and the unit.
template <typename Configure>
void ForEachKernelSet(const char* name, void (*fn)(benchmark::State&), Configure configure) {
    configure(benchmark::RegisterBenchmark(name, fn));
    for (KernelSet set : {KernelSet::kReference, KernelSet::kSse2, KernelSet::kAvx2, KernelSet::kNeon}) {
        if (!KernelSetRuns(set)) continue;
        const std::string full = std::string(name) + "/set:" + KernelSetName(set);
        // `fn` and `set` are captured by value because the benchmark runs long after this loop has
        // ended. The set is switched inside the run, around setup and timing alike, and the scope
        // puts the earlier one back before the next benchmark.
        configure(benchmark::RegisterBenchmark(full.c_str(), [fn, set](benchmark::State& state) {
            const ScopedKernelSet use(set);
            fn(state);
        }));
    }
}

// The initializer is run for its side effect, registering the benchmarks before main starts. The
// names depend on the sets this machine runs, which is known only at run time.
const bool gRegistered = [] {
    ForEachKernelSet("BM_FlowRegion", BM_FlowRegion, [](benchmark::internal::Benchmark* b) {
        b->Args({40, 40})->Args({64, 64})->Args({120, 127})->Unit(benchmark::kMicrosecond);
    });
    ForEachKernelSet("BM_FlowWorstCaseFrame", BM_FlowWorstCaseFrame,
                     [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); });
    ForEachKernelSet("BM_GaussianBlur", BM_GaussianBlur, [](benchmark::internal::Benchmark* b) {
        // Width, height and kernel size, read back as range(0), range(1) and range(2).
        b->Args({120, 127, 3})->Args({256, 256, 9})->Args({256, 256, 19})->Unit(benchmark::kMicrosecond);
    });
    ForEachKernelSet("BM_PolynomialExpansion", BM_PolynomialExpansion,
                     [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); });
    ForEachKernelSet("BM_UpdateMatrices", BM_UpdateMatrices,
                     [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); });
    // The argument becomes `update`, so both of its values are timed.
    ForEachKernelSet("BM_UpdateFlow", BM_UpdateFlow,
                     [](benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond); });
    return true;
}();

}  // namespace
}  // namespace upflow
