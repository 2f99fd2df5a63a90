/*
 * Reads a source to its end into memory, one buffer per frame, and plays the frames back through
 * CachedSource.
 */
#include "studio/recording_cache.h"

#include <cstring>

#include <upflow/frame_exchange.h>

#include "base/tool_error.h"

namespace upflow::tools {

RecordingCache::RecordingCache(FrameSource& source, int64_t maxFrames) {
    // Asked before the first frame, as a run over the source itself asks.
    description_ = source.Describe();
    declaredFrames_ = source.FrameCount();
    frameRate_ = source.FrameRate();
    while (true) {
        auto frame = std::make_unique<uint8_t[]>(UPFLOW_FRAME_BYTES);
        if (!source.Next(frame.get())) {
            break;
        }
        // Checked only after another frame was read, so a recording of exactly maxFrames passes.
        if (size() == maxFrames) {
            throw ToolError("--studio: " + description_ + " has more than " + std::to_string(maxFrames) +
                                " frames, the most the studio keeps decoded in memory; give --frames N "
                                "to tune on its first N frames",
                            kExitUsage);
        }
        frames_.push_back(std::move(frame));
    }
    if (frames_.empty()) {
        throw ToolError("no frames in " + description_);
    }
}

// The position only moves forward, so each run from frame 0 needs a new CachedSource. The cache is
// held by reference and must outlive it.
bool CachedSource::Next(uint8_t* frame) {
    if (next_ >= cache_.size()) {
        return false;
    }
    std::memcpy(frame, cache_.Frame(next_++), UPFLOW_FRAME_BYTES);
    return true;
}

}  // namespace upflow::tools
