// The shared-memory segment and its slot state bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <upflow/frame_exchange.h>

namespace upflow {

inline constexpr key_t kExchangeKey = UPFLOW_EXCHANGE_KEY;
inline constexpr int32_t kSlotCount = UPFLOW_SLOT_COUNT;

inline constexpr uint8_t kSlotBusy = UPFLOW_SLOT_BUSY;
inline constexpr uint8_t kSlotReady = UPFLOW_SLOT_READY;
inline constexpr uint8_t kSlotFree = UPFLOW_SLOT_FREE;
inline constexpr uint8_t kSlotWriting = UPFLOW_SLOT_WRITING;

// The owner rule, one check for upflowd and the tools. Whoever can open the
// segment can read the camera's frames and write frames and parameters of
// their own, and whoever owns or made the segment or the lock can change its
// mode: an object under the key is served only when its owner and its
// creator are this process's user, upflowd's user (`consumer`; the same for
// upflowd itself) or root, and its mode grants nothing to group or others.
enum class IpcKind { kSegment, kLock };
struct IpcOwner {
    uid_t uid = 0;   // owner
    uid_t cuid = 0;  // creator
    unsigned mode = 0;
};
bool OwnerRuleHolds(const IpcOwner& owner, uid_t self, uid_t consumer);
// The owner, creator and mode of the object under `key`, from /proc/sysvipc,
// which anyone may read: for one that this process may not even open.
bool FindIpcOwner(IpcKind kind, key_t key, IpcOwner& owner);
// What upflowd and the tools say when the rule fails, or when the object
// cannot be opened (`unopenable`, as a segment of root's with mode 0600 for
// a upflowd of another user): the owner, creator and mode, whom the rule
// takes, and the two ways out. No program name, no newline.
std::string OwnerRuleMessage(IpcKind kind, key_t key, const IpcOwner& owner, uid_t self, uid_t consumer,
                             bool unopenable);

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

// Takes a ready slot (1 -> 0) in one compare-exchange: false when the byte no
// longer reads 1, for instance because the producer withdrew the frame.
bool TakeSlot(FrameExchange* exchange, int32_t slot);
// The producer's withdrawal of a frame it offered (1 -> 2); false when the
// consumer took it first or it was not ready.
bool WithdrawSlot(FrameExchange* exchange, int32_t slot);
// A joining producer's clearing of a writing mark a dead producer left
// (3 -> 2); false when the byte no longer reads 3.
bool ClearWritingMark(FrameExchange* exchange, int32_t slot);
// A cooperating producer's mark before it writes a slot's pixels: 3, stored
// and ordered before every pixel store that follows (a reader that sees any
// new pixel then sees the 3, or what replaced it, in the byte).
void MarkSlotWriting(FrameExchange* exchange, int32_t slot);

// The progress word (generation, slot, finished-frame count), unpacked.
struct Progress {
    uint8_t generation = 0;  // 0: no consumer that keeps the word has started
    int32_t slot = 0;        // the slot the consumer waits on or works on
    uint32_t count = 0;      // frames finished, modulo 2^21
};
inline constexpr uint32_t kProgressCountMask = UPFLOW_PROGRESS_COUNT_MASK;

uint32_t PackProgress(const Progress& progress);
Progress UnpackProgress(uint32_t word);
// Loads and stores of the word, afresh each time, sequentially consistent:
// a start-up stores the word and then reads producerAck, a joining producer
// stores producerAck and then reads the word, and at least one of the two
// must see the other's store (acquire and release alone would let both miss).
uint32_t LoadProgressWord(const FrameExchange* exchange);
void StoreProgressWord(FrameExchange* exchange, uint32_t word);
inline Progress LoadProgress(const FrameExchange* exchange) {
    return UnpackProgress(LoadProgressWord(exchange));
}
// Frames finished between two counts, modulo 2^21.
inline uint32_t CountsBetween(uint32_t from, uint32_t to) { return (to - from) & kProgressCountMask; }
// Generations run 1..254 and round again: odd while upflowd serves, even in
// the interim word of a start-up (no producer joins on it), 0 in a segment
// no upflowd of this kind has served.
uint8_t NextGeneration(uint8_t generation);
inline bool IsServingGeneration(uint8_t generation) { return generation % 2 == 1; }
// The even generation of the interim word a start-up stores over `old`.
uint8_t StartingGeneration(uint8_t old);
// The odd generation a start-up over `old` serves in.
inline uint8_t GenerationAfterStart(uint8_t old) { return NextGeneration(StartingGeneration(old)); }

// Sequentially consistent, for the same reason as the word's.
uint8_t LoadProducerAck(const FrameExchange* exchange);
void StoreProducerAck(FrameExchange* exchange, uint8_t ack);

// A consumer's start-up on the state bytes and the progress word: stores the
// interim word (the starting generation, the old slot and count), reads
// producerAck, decides the slot to wait on (the old word's when a producer
// that follows the word is attached, else 0), stores the serving generation's
// word with the old count, then frees all eight state bytes. Returns that
// slot.
int32_t BeginConsumerGeneration(FrameExchange* exchange);

}  // namespace upflow
