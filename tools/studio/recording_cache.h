// The recording a studio tunes on, decoded once and kept in memory, so that
// every re-run starts at frame 0 without decoding the video again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/frame_source.h"

namespace upflow::tools {

// 4,500 frames (three minutes at 25 fps) are 588 MB of decoded frames; with
// the per-frame records of the runs the studio keeps, it stays near 1 GB.
inline constexpr int64_t kStudioMaxFrames = 4500;

class RecordingCache {
public:
    // Decodes every frame of `source`. Throws ToolError when the source fails,
    // has no frames, or has more than `maxFrames` (then naming --frames, which
    // takes the first part of a longer recording).
    explicit RecordingCache(FrameSource& source, int64_t maxFrames = kStudioMaxFrames);

    int64_t size() const { return static_cast<int64_t>(frames_.size()); }
    const uint8_t* Frame(int64_t index) const { return frames_[static_cast<size_t>(index)].get(); }
    const std::string& description() const { return description_; }
    std::optional<int64_t> declaredFrames() const { return declaredFrames_; }
    std::optional<double> frameRate() const { return frameRate_; }

private:
    std::vector<std::unique_ptr<uint8_t[]>> frames_;
    std::string description_;
    std::optional<int64_t> declaredFrames_;
    std::optional<double> frameRate_;
};

// The cached frames as a source that says what the original said of itself,
// so that a run over the cache prints what a run over the original prints.
class CachedSource final : public FrameSource {
public:
    explicit CachedSource(const RecordingCache& cache) : cache_(cache) {}
    bool Next(uint8_t* frame) override;
    std::optional<int64_t> FrameCount() const override { return cache_.declaredFrames(); }
    std::optional<double> FrameRate() const override { return cache_.frameRate(); }
    std::string Describe() const override { return cache_.description(); }

private:
    const RecordingCache& cache_;
    int64_t next_ = 0;
};

}  // namespace upflow::tools
