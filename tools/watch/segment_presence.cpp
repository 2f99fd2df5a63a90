/*
 * Each check looks the key up again and compares the id found with the remembered one, so a
 * segment removed and recreated under the same key reads as replaced.
 */
#include "watch/segment_presence.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>

#include "exchange/exchange_segment.h"

namespace upflow::tools {

SegmentPresence::SegmentPresence(key_t key) : key_(key) { Remember(); }

// Size 0 without IPC_CREAT only looks up and creates nothing; if no segment stands there, id_
// becomes -1.
void SegmentPresence::Remember() { id_ = shmget(key_, 0, 0); }

SegmentPresence::State SegmentPresence::Check() const {
    const int id = shmget(key_, 0, 0);
    if (id < 0) {
        return State::kGone;
    }
    return id == id_ ? State::kSame : State::kReplaced;
}

bool SegmentPresence::ConsumerLocked() const {
    const int lock = semget(key_, 0, 0);
    if (lock < 0) {
        // A missing semaphore set (ENOENT) thus counts as not held.
        return errno == EACCES;
    }
    const int value = semctl(lock, 0, GETVAL);
    if (value < 0) {
        return errno == EACCES;
    }
    return value > 0;
}

SegmentLook SegmentPresence::Look(const FrameExchange* exchange) const {
    SegmentLook look;
    look.present = Check() == State::kSame;
    look.consumerLocked = ConsumerLocked();
    for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
        const uint8_t state = LoadSlotState(exchange, k);
        // One ready or busy slot is enough; later slots cannot clear it.
        look.frameWaiting = look.frameWaiting || state == kSlotReady || state == kSlotBusy;
    }
    look.progress = LoadProgressWord(exchange);
    return look;
}

}  // namespace upflow::tools
