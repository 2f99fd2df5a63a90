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
// On failure writes a perror line prefixed "shmget" or "shmat" and returns
// nullptr. Prints nothing on success.
FrameExchange* AttachFrameExchange(key_t key = kExchangeKey, int* segmentId = nullptr);

// True once the segment has been marked for removal (IPC_RMID, as ipcrm does)
// or has gone. A removed segment stays mapped and usable by those attached,
// but a new segment under the key is what every newcomer gets: a consumer left
// on the old one would never meet its producer again.
bool SegmentRemoved(int segmentId);

// One consumer per key: a System V semaphore under the same key, raised from 0
// to 1 with SEM_UNDO, so the kernel lowers it again when the holder dies,
// however it dies. Returns true when this process now holds it. Otherwise
// writes why on standard error (another holder and its process, or a perror
// line prefixed "semget"/"semop") and returns false.
bool TakeConsumerLock(key_t key = kExchangeKey);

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
