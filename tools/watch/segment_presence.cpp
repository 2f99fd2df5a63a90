/*
 * Asks System V for the segment id standing under a key, creating and attaching nothing, and
 * compares it with the id remembered earlier.
 */
#include "watch/segment_presence.h"

#include <sys/ipc.h>
#include <sys/shm.h>

namespace upflow::tools {

SegmentPresence::SegmentPresence(key_t key) : key_(key) { Remember(); }

void SegmentPresence::Remember() { id_ = shmget(key_, 0, 0); }

SegmentPresence::State SegmentPresence::Check() const {
    const int id = shmget(key_, 0, 0);
    if (id < 0) {
        return State::kGone;
    }
    return id == id_ ? State::kSame : State::kReplaced;
}

}  // namespace upflow::tools
