// Whether the segment a watch mapped is still the one under its key, and
// whether upflowd still holds its lock there. A removed segment stays mapped
// (and frozen) for as long as the watch keeps it, so removal is seen only by
// asking for the key again; a dead upflowd leaves its segment as it was, and
// only its lock, released by the kernel, tells it.
#pragma once

#include <sys/types.h>

#include <upflow/frame_exchange.h>

#include "watch/pipeline_state.h"

namespace upflow::tools {

class SegmentPresence {
public:
    enum class State { kSame, kGone, kReplaced };

    // Remembers the segment standing under `key` now.
    explicit SegmentPresence(key_t key);
    State Check() const;
    // Remembers the segment standing now (after attaching a new one).
    void Remember();
    // Whether upflowd's semaphore under the key is raised: upflowd takes it
    // with SEM_UNDO, so the kernel lowers it when upflowd dies. A lock the
    // watch may not read counts as held (it cannot tell).
    bool ConsumerLocked() const;
    // One look at `exchange` (the segment remembered) for the state tracker:
    // presence, the lock, the slot bytes and the progress word.
    SegmentLook Look(const FrameExchange* exchange) const;

private:
    key_t key_;
    int id_ = -1;
};

}  // namespace upflow::tools
