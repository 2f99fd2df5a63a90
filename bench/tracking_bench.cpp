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

// Sixteen boxes of the largest size over rising flow everywhere, so every box
// is read in full and qualifies; a fresh state on a fixed clock.
struct WorstFrame {
    std::vector<float> values = std::vector<float>(kFrameHeight * kFlowStep);
    ImageF32 flow{kFrameWidth, kFrameHeight, kFlowStep, nullptr};
    std::vector<ObjectRect> boxes;
    TrackingState state;

    WorstFrame() {
        for (size_t i = 0; i < values.size(); i += 2) {
            values[i] = 0.0f;
            values[i + 1] = -6.0f;
        }
        flow.data = values.data();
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
        AllocateTrackingLists(state);
        state.clock = [] { return int32_t{1000}; };
    }
};

void BM_CollectUpwardCandidates(benchmark::State& bench) {
    WorstFrame frame;
    for (auto _ : bench) {
        CollectUpwardCandidates(frame.state, frame.flow, frame.boxes.data(), kDetections, 8);
        benchmark::DoNotOptimize(frame.state.history);
    }
}
BENCHMARK(BM_CollectUpwardCandidates);

// Ten tracked objects, none released, so every frame reads all ten boxes.
void BM_ReleaseTrackedObjects(benchmark::State& bench) {
    WorstFrame frame;
    TrackedList& tracked = frame.state.tracked;
    for (auto _ : bench) {
        tracked.count = kListCapacity;
        for (int32_t k = 0; k < kListCapacity; ++k) {
            tracked.objects[k] = frame.boxes[k];
            tracked.startTime[k] = 1000;
        }
        ReleaseTrackedObjects(frame.state, frame.flow, 255, 8, 0);
        benchmark::DoNotOptimize(tracked);
    }
}
BENCHMARK(BM_ReleaseTrackedObjects);

// The four stages in the driver's order, the ring full of ten candidates a frame.
void BM_TrackingFrame(benchmark::State& bench) {
    WorstFrame frame;
    ResultBlock results{};
    for (auto _ : bench) {
        ReleaseTrackedObjects(frame.state, frame.flow, 255, 8, 0);
        CollectUpwardCandidates(frame.state, frame.flow, frame.boxes.data(), kDetections, 8);
        ConfirmCandidates(frame.state);
        MergeAndPublish(frame.state, &results);
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_TrackingFrame);

}  // namespace
}  // namespace upflow
