// Cost of the tracking stages per frame at their worst: sixteen detection
// boxes of the largest size, ten tracked objects, a full history ring.
#include <benchmark/benchmark.h>

#include <vector>

#include "tracking/confirmation.h"
#include "tracking/merge_publication.h"
#include "tracking/tracked_release.h"
#include "tracking/upward_candidates.h"

namespace upflow {
namespace {

constexpr int32_t kDetections = 16;

std::vector<ObjectRect> LargestBoxes() {
    std::vector<ObjectRect> boxes;
    for (int32_t i = 0; i < kDetections; ++i) {
        ObjectRect box{};
        box.x = (i % 4) * 120;
        box.y = (i / 4) * 48;
        box.width = 120;
        box.height = 127;
        if (box.y + box.height > kFrameHeight) {
            box.y = kFrameHeight - box.height;
        }
        boxes.push_back(box);
    }
    return boxes;
}

// Rising flow everywhere, so every box is counted in full and qualifies.
std::vector<float> RisingFlow() {
    std::vector<float> values(kFrameHeight * kFlowStep);
    for (size_t i = 0; i < values.size(); i += 2) {
        values[i] = 0.0f;
        values[i + 1] = -6.0f;
    }
    return values;
}

int32_t FixedClock() { return 1000; }

void BM_CollectUpwardCandidates(benchmark::State& bench) {
    std::vector<float> values = RisingFlow();
    const ImageF32 flow{kFrameWidth, kFrameHeight, kFlowStep, values.data()};
    const std::vector<ObjectRect> boxes = LargestBoxes();
    TrackingState state;
    AllocateTrackingLists(state);
    for (auto _ : bench) {
        CollectUpwardCandidates(state, flow, boxes.data(), kDetections, 8);
        benchmark::DoNotOptimize(state.history);
    }
}
BENCHMARK(BM_CollectUpwardCandidates);

void BM_ReleaseTrackedObjects(benchmark::State& bench) {
    std::vector<float> values = RisingFlow();
    const ImageF32 flow{kFrameWidth, kFrameHeight, kFlowStep, values.data()};
    const std::vector<ObjectRect> boxes = LargestBoxes();
    TrackingState state;
    AllocateTrackingLists(state);
    state.clock = FixedClock;
    for (auto _ : bench) {
        state.tracked.count = kListCapacity;
        for (int32_t k = 0; k < kListCapacity; ++k) {
            state.tracked.objects[k] = boxes[k];
            state.tracked.startTime[k] = 1000;
        }
        ReleaseTrackedObjects(state, flow, 255, 8, 0);
        benchmark::DoNotOptimize(state.tracked);
    }
}
BENCHMARK(BM_ReleaseTrackedObjects);

// The four stages in the driver's order, the ring full of ten candidates a frame.
void BM_TrackingFrame(benchmark::State& bench) {
    std::vector<float> values = RisingFlow();
    const ImageF32 flow{kFrameWidth, kFrameHeight, kFlowStep, values.data()};
    const std::vector<ObjectRect> boxes = LargestBoxes();
    TrackingState state;
    AllocateTrackingLists(state);
    state.clock = FixedClock;
    ResultBlock results{};
    for (auto _ : bench) {
        ReleaseTrackedObjects(state, flow, 255, 8, 0);
        CollectUpwardCandidates(state, flow, boxes.data(), kDetections, 8);
        ConfirmCandidates(state);
        MergeAndPublish(state, &results);
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_TrackingFrame);

}  // namespace
}  // namespace upflow
