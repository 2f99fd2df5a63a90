// The shared-memory segment and its slot state bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <upflow/frame_exchange.h>

namespace upflow {

inline constexpr key_t kExchangeKey = UPFLOW_EXCHANGE_KEY;
inline constexpr int32_t kSlotCount = UPFLOW_SLOT_COUNT;

inline constexpr uint8_t kSlotBusy = UPFLOW_SLOT_BUSY;
inline constexpr uint8_t kSlotReady = UPFLOW_SLOT_READY;
inline constexpr uint8_t kSlotFree = UPFLOW_SLOT_FREE;

// Creates the segment under `key` (read and write for the owner) or opens the
// existing one, and maps it; `segmentId`, when given, receives its identifier.
// A segment is served only when its owner and its creator are this process's
// user or root and its mode grants nothing to group or others; otherwise a
// line naming owner, creator and mode goes to standard error. On failure
// writes a perror line prefixed "shmget", "shmctl" or "shmat" (or that line)
// and returns nullptr. Prints nothing on success.
FrameExchange* AttachFrameExchange(key_t key = kExchangeKey, int* segmentId = nullptr);

// True once the segment has been marked for removal (IPC_RMID, as ipcrm does)
// or has gone. A removed segment stays mapped and usable by those attached,
// but a new segment under the key is what every newcomer gets: a consumer left
// on the old one would never meet its producer again.
bool SegmentRemoved(int segmentId);

// One consumer per key: a System V semaphore under the same key, raised from 0
// to 1 with SEM_UNDO, so the kernel lowers it again when the holder dies,
// however it dies. Returns true when this process now holds it (`lockId`, when
// given, receives the set's identifier). Otherwise writes why on standard
// error (another holder and its process, a set that another user owns or that
// group or others may use, or a perror line prefixed "semget"/"semctl"/
// "semop") and returns false. A set that stands raised by a process that no
// longer exists is removed and made afresh.
bool TakeConsumerLock(key_t key = kExchangeKey, int* lockId = nullptr);

// True once the lock set has been removed (ipcrm -S): from then on a second
// upflowd would take a fresh lock and serve the same segment.
bool LockRemoved(int lockId);

// Maps a segment that is already known by its identifier (a private segment in
// tests); nullptr after a "shmat" perror line.
FrameExchange* MapFrameExchange(int segmentId);

// A slot byte is the only synchronisation with the other process: reads take
// it with acquire order (the frame or results written before it are visible),
// writes store it with release order (everything written before is published).
uint8_t LoadSlotState(const FrameExchange* exchange, int32_t slot);
void StoreSlotState(FrameExchange* exchange, int32_t slot, uint8_t state);

// Sets all eight state bytes to free: the restart byte first, the started
// byte last, so a producer that marked them can tell a start-up in progress
// from one that is complete.
void ResetSlotStates(FrameExchange* exchange);

}  // namespace upflow
