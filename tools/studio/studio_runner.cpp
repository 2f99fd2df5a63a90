/*
 * Replays the cached recording through the pipeline for one setting and shares the result as an
 * immutable outcome. Outcome looks among the kept results first, then takes the pipeline lock and
 * calls Run, where StudioBackend lets RecordingObserver check for cancellation before a frame and
 * the replay backend calls it to record what came of it. A newer change raises latestChange_,
 * which the running observer notices at its next frame. The pipeline lock may be held while taking
 * keptLock_, never the other way round.
 */
#include "studio/studio_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include "output/result_log.h"
#include "replay/replay_backend.h"
#include "run/tool_run.h"
#include "studio/studio_settings.h"

namespace upflow::tools {
namespace {

// Thrown through RunFrames when a newer change supersedes the run.
struct RunCancelled {};

// Rounds to the nearest quarter pixel and saturates: 1.3 pixels give 5.2, stored as 5, and a mean
// beyond 31.75 pixels stays at 127. The clamp comes before the cast because converting an
// out-of-range float to int8_t is undefined.
int8_t FlowUnits(float meanPixels) {
    const float units = std::round(meanPixels * kFlowUnitsPerPixel);
    return static_cast<int8_t>(std::clamp(units, -127.0f, 127.0f));
}

class RecordingObserver final : public FrameObserver {
public:
    // The outcome, the hook and the counter are only referred to, so they must outlive the
    // observer. A null `latestChange` marks a run that cannot be cancelled.
    RecordingObserver(RunOutcome& outcome, const std::function<void(int64_t)>& hook,
                      const std::atomic<uint64_t>* latestChange, uint64_t change)
        : outcome_(outcome), hook_(hook), latestChange_(latestChange), change_(change) {}

    // Called before a frame goes into the pipeline.
    void Before(int64_t index) {
        // The hook runs before the check, so a change made from within it stops the run at this
        // same frame.
        if (hook_) {
            hook_(index);
        }
        if (latestChange_ != nullptr && latestChange_->load() != change_) {
            // Thrown outside the pipeline's work on a frame, so the frames before this one were
            // processed whole.
            throw RunCancelled{};
        }
    }

    void Observe(int64_t index, const FrameTrace& trace, const PipelineContext& context,
                 const ResultBlock& results) override {
        FrameRecord& r = outcome_.frames.emplace_back();
        // Packs eight pixels to a byte, lowest bit first, as FrameRecord::Mask reads them. Pixel
        // (10, 1) is number 490 and lands in byte 61, bit 2.
        for (size_t i = 0; i < kFramePixels; ++i) {
            if (trace.motionMask[i] != 0) {
                r.maskBits[i / 8] = static_cast<uint8_t>(r.maskBits[i / 8] | (1u << (i % 8)));
            }
        }
        // The counts are clamped before copying so that neither a negative nor an oversized one
        // can run past the fixed arrays.
        r.rankedCount = std::clamp(trace.rankedCount, 0, kMaxDetections);
        std::copy_n(trace.rankedBoxes, r.rankedCount, r.ranked.begin());
        r.detectionCount = std::clamp(trace.detectionCount, 0, kMaxDetections);
        std::copy_n(trace.detections, r.detectionCount, r.detections.begin());
        // Must follow the copy of the detections, since RecordFlow walks the boxes stored in the
        // record.
        RecordFlow(r, context.flow);
        const HistorySlot& slot = context.tracking.history.slots[context.tracking.history.writeIndex];
        r.candidateCount = std::clamp(slot.count, 0, kListCapacity);
        std::copy_n(slot.candidates, r.candidateCount, r.candidates.begin());

        // The same identities as the JSON Lines give, from the same records.
        const ObjectChanges changes = identities_.Update(results, index, 0.0, 0.0);
        // Leaves are stored before appearances, so within one frame the event list has them in
        // that order.
        for (const TrackedObject& o : changes.left) {
            outcome_.events.push_back(StudioEvent{EventKind::kLeave, index, o.id, o.rect});
        }
        for (const TrackedObject& o : changes.appeared) {
            outcome_.events.push_back(StudioEvent{EventKind::kAppear, index, o.id, o.rect});
        }
        const std::vector<TrackedObject>& current = identities_.current();
        // Objects beyond the array's capacity are left out of the record; the events above are not
        // cut.
        r.publishedCount = static_cast<int32_t>(std::min(current.size(), r.published.size()));
        for (int32_t i = 0; i < r.publishedCount; ++i) {
            const TrackedObject& o = current[static_cast<size_t>(i)];
            r.published[static_cast<size_t>(i)] = PublishedObject{o.rect, o.id, o.firstFrame};
        }
    }

private:
    // Only the cells under a detection box can move: the flow is zero elsewhere.
    static void RecordFlow(FrameRecord& r, const ImageF32& flow) {
        for (int32_t b = 0; b < r.detectionCount; ++b) {
            const ObjectRect& box = r.detections[static_cast<size_t>(b)];
            // Rounds the start down and the end up to whole cells after clipping to the frame. A
            // box at x 10 with width 5 gives c0 = 10 / 4 = 2 and c1 = (15 + 3) / 4 = 4, so columns
            // 2 and 3 cover pixels 8 to 15. A box wholly outside yields an empty range.
            const int32_t c0 = std::clamp(box.x, 0, kFrameWidth) / kFlowCell;
            const int32_t c1 = std::min((std::clamp(box.x + box.width, 0, kFrameWidth) + kFlowCell - 1) / kFlowCell, kFlowColumns);
            const int32_t r0 = std::clamp(box.y, 0, kFrameHeight) / kFlowCell;
            const int32_t r1 = std::min((std::clamp(box.y + box.height, 0, kFrameHeight) + kFlowCell - 1) / kFlowCell, kFlowRows);
            for (int32_t row = r0; row < r1; ++row) {
                for (int32_t column = c0; column < c1; ++column) {
                    float dx = 0.0f, dy = 0.0f;
                    for (int32_t y = row * kFlowCell; y < (row + 1) * kFlowCell; ++y) {
                        // `step` counts floats here, not bytes, because it is added to a float
                        // pointer; each pixel holds dx and dy side by side.
                        const float* p = flow.data + static_cast<size_t>(y) * static_cast<size_t>(flow.step);
                        for (int32_t x = column * kFlowCell; x < (column + 1) * kFlowCell; ++x) {
                            dx += p[2 * x];
                            dy += p[2 * x + 1];
                        }
                    }
                    const size_t cell = 2 * (static_cast<size_t>(row) * kFlowColumns + static_cast<size_t>(column));
                    // Divides by the 16 pixels of a cell. Where boxes overlap, a cell is computed
                    // again with the same result, not added up.
                    r.flow[cell] = FlowUnits(dx / (kFlowCell * kFlowCell));
                    r.flow[cell + 1] = FlowUnits(dy / (kFlowCell * kFlowCell));
                }
            }
        }
    }

    RunOutcome& outcome_;
    const std::function<void(int64_t)>& hook_;
    const std::atomic<uint64_t>* latestChange_;
    uint64_t change_;
    ObjectIdentities identities_;
};

// The replay backend with a look at every frame before it goes in.
class StudioBackend final : public FrameBackend {
public:
    StudioBackend(const RunOptions& options, double fps, int64_t startTime, RecordingObserver& observer)
        : replay_(options, fps, startTime, &observer), observer_(observer) {}
    void Process(const uint8_t* frame, int64_t index, FrameResult& out) override {
        // The check comes first, so a cancelled run does no work on this frame.
        observer_.Before(index);
        replay_.Process(frame, index, out);
    }
    std::optional<double> Fps() const override { return replay_.Fps(); }

private:
    ReplayBackend replay_;
    RecordingObserver& observer_;
};

}  // namespace

StudioRunner::StudioRunner(const RecordingCache& cache, const RunOptions& base, double fps, int64_t startTime)
    : cache_(cache), base_(base), fps_(fps), startTime_(startTime) {}

std::shared_ptr<const RunOutcome> StudioRunner::Kept(const std::string& key) {
    std::lock_guard<std::mutex> lock(keptLock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if ((*it)->key == key) {
            // Takes a share before erasing, as the erase destroys the list's own. Moving a hit to
            // the front makes the back the least recently used outcome, which is the one dropped.
            std::shared_ptr<const RunOutcome> found = *it;
            kept_.erase(it);
            kept_.push_front(found);
            return found;
        }
    }
    return nullptr;
}

std::shared_ptr<const RunOutcome> StudioRunner::Outcome(const RunOptions& options, bool change) {
    const std::string key = SettingsKey(options);
    // Numbers for changes begin at 1, leaving 0 for callers that cannot be cancelled. The counter
    // rises before the lookup, so even a change answered from the kept outcomes stops an older
    // run.
    const uint64_t mine = change ? ++latestChange_ : 0;
    if (auto kept = Kept(key)) {
        return kept;
    }
    std::lock_guard<std::mutex> lock(pipeline_);
    if (change && latestChange_.load() != mine) {
        return nullptr;  // a newer change came while this one waited
    }
    if (auto kept = Kept(key)) {
        return kept;  // another caller ran it meanwhile
    }
    auto outcome = Run(options, key, mine);
    if (outcome) {
        std::lock_guard<std::mutex> keptLock(keptLock_);
        kept_.push_front(outcome);
        // Dropping an outcome frees only the list's share; a request still reading it keeps it
        // alive.
        if (kept_.size() > kKeptOutcomes) {
            kept_.pop_back();
        }
    }
    return outcome;
}

std::shared_ptr<const RunOutcome> StudioRunner::Run(const RunOptions& options, const std::string& key,
                                                    uint64_t change) {
    // Started after the pipeline lock was obtained, so the reported seconds leave out the wait.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = std::make_shared<RunOutcome>();
    outcome->key = key;
    outcome->options = options;
    // Records take tens of kilobytes each, so reserving room for all frames avoids copying them as
    // the vector grows.
    outcome->frames.reserve(static_cast<size_t>(cache_.size()));
    RecordingObserver observer(*outcome, frameHook_, change != 0 ? &latestChange_ : nullptr, change);
    StudioBackend backend(outcome->options, fps_, startTime_, observer);
    CachedSource source(cache_);
    std::ostringstream out;
    try {
        RunFrames("upflow-replay", outcome->options, source, backend, out);
    } catch (const RunCancelled&) {
        // The partial outcome is discarded and never kept. Other exceptions pass on to the caller,
        // again with nothing kept.
        return nullptr;
    }
    outcome->jsonLines = std::move(out).str();
    outcome->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

}  // namespace upflow::tools
