// Whether the segment a watch mapped is still the one under its key. A
// removed segment stays mapped (and frozen) for as long as the watch keeps
// it, so removal is seen only by asking for the key again.
#pragma once

#include <sys/types.h>

namespace upflow::tools {

class SegmentPresence {
public:
    enum class State { kSame, kGone, kReplaced };

    // Remembers the segment standing under `key` now.
    explicit SegmentPresence(key_t key);
    State Check() const;
    // Remembers the segment standing now (after attaching a new one).
    void Remember();

private:
    key_t key_;
    int id_ = -1;
};

}  // namespace upflow::tools
