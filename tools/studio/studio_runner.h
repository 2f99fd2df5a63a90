// Runs the pipeline over the decoded recording for one setting and keeps what
// the studio shows of every frame: the mask, the boxes before and after the
// zones, a coarse flow field, the upward candidates and the published objects
// with their ids, beside the JSON Lines upflow-replay prints for the setting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/event_kind.h"
#include "common/image.h"
#include "pipeline/frame_driver.h"
#include "run/run_options.h"
#include "studio/recording_cache.h"
#include "tracking/tracking_state.h"

namespace upflow::tools {

// The flow is kept as the mean of each 4 x 4 cell, in quarter pixels.
inline constexpr int32_t kFlowCell = 4;
inline constexpr int32_t kFlowColumns = kFrameWidth / kFlowCell;  // 120
inline constexpr int32_t kFlowRows = kFrameHeight / kFlowCell;    // 68
inline constexpr float kFlowUnitsPerPixel = 4.0f;

struct PublishedObject {
    ObjectRect rect{};
    int64_t id = 0;
    int64_t firstFrame = 0;
};

struct FrameRecord {
    std::array<uint8_t, kFramePixels / 8> maskBits{};  // bit x % 8 of byte (y * 480 + x) / 8
    std::array<int8_t, kFlowColumns * kFlowRows * 2> flow{};  // dx, dy per cell
    std::array<ObjectRect, kMaxDetections> ranked{};   // before the zones
    int32_t rankedCount = 0;
    std::array<ObjectRect, kMaxDetections> detections{};  // after the zones
    int32_t detectionCount = 0;
    std::array<ObjectRect, kListCapacity> candidates{};
    int32_t candidateCount = 0;
    std::array<PublishedObject, UPFLOW_RESULT_CAPACITY> published{};
    int32_t publishedCount = 0;

    bool Mask(int32_t x, int32_t y) const {
        const size_t bit = static_cast<size_t>(y) * kFrameWidth + static_cast<size_t>(x);
        return (maskBits[bit / 8] >> (bit % 8)) & 1;
    }
};

struct StudioEvent {
    EventKind kind = EventKind::kAppear;  // kAppear or kLeave
    int64_t frame = 0;
    int64_t id = 0;
    ObjectRect rect{};
};

struct RunOutcome {
    std::string key;         // SettingsKey of the run's options
    RunOptions options;      // the checked options it ran with
    std::string jsonLines;   // what upflow-replay prints with them
    std::vector<FrameRecord> frames;
    std::vector<StudioEvent> events;
    double seconds = 0.0;    // how long the run took
};

class StudioRunner {
public:
    // `base`: the studio's checked command line; `fps` and `startTime` the
    // replay clock's.
    StudioRunner(const RecordingCache& cache, const RunOptions& base, double fps, int64_t startTime);

    // The outcome for `options` (checked, as ApplySettings gives them): one
    // kept from before, or a fresh run. A `change` (the page's controls
    // moved) cancels the run of an earlier change that is still going, and is
    // cancelled by a later one: it then returns nullptr. Other callers wait
    // for the pipeline and are never cancelled.
    std::shared_ptr<const RunOutcome> Outcome(const RunOptions& options, bool change);

    const RecordingCache& cache() const { return cache_; }
    const RunOptions& base() const { return base_; }
    // The number of changes asked for so far.
    uint64_t changes() const { return latestChange_.load(); }
    // Tests: called before every frame of every run.
    void SetFrameHook(std::function<void(int64_t frame)> hook) { frameHook_ = std::move(hook); }

private:
    std::shared_ptr<const RunOutcome> Kept(const std::string& key);
    std::shared_ptr<const RunOutcome> Run(const RunOptions& options, const std::string& key, uint64_t change);

    const RecordingCache& cache_;
    RunOptions base_;
    double fps_;
    int64_t startTime_;
    std::mutex pipeline_;  // one set of static planes: one run at a time
    std::mutex keptLock_;
    std::deque<std::shared_ptr<const RunOutcome>> kept_;  // newest first
    std::atomic<uint64_t> latestChange_{0};
    std::function<void(int64_t)> frameHook_;
};

// How many outcomes the studio keeps: the page's current one, the pinned A
// and one more (an /api/events request, the step before the last change).
inline constexpr size_t kKeptOutcomes = 3;

}  // namespace upflow::tools
