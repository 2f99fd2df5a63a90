#include "exchange/exchange_segment.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace upflow {

namespace {

// Whoever owns or created an IPC object can change its mode and owner, and
// anyone its mode lets in can read the frames or write frames and parameters
// of their own: an object under the key that someone else put there first is
// not ours to serve.
bool SafeIpcOwner(const ipc_perm& perm) {
    const uid_t self = geteuid();
    const auto trusted = [self](uid_t uid) { return uid == self || uid == 0; };
    return trusted(perm.uid) && trusted(perm.cuid) && (perm.mode & 077) == 0;
}

void ReportUnsafeOwner(const char* what, const char* ipcrmOption, key_t key, const ipc_perm& perm) {
    std::fprintf(stderr,
                 "upflowd: the frame-exchange %s under key %d (0x%X) belongs to uid %u (created by uid %u) "
                 "with mode %04o; it must belong to uid %u or root and grant nothing to group or others, "
                 "so this one does not start (remove it with ipcrm %s 0x%X and start again)\n",
                 what, static_cast<int>(key), static_cast<unsigned>(key), static_cast<unsigned>(perm.uid),
                 static_cast<unsigned>(perm.cuid), static_cast<unsigned>(perm.mode & 0777),
                 static_cast<unsigned>(geteuid()), ipcrmOption, static_cast<unsigned>(key));
}

}  // namespace

FrameExchange* AttachFrameExchange(key_t key, int* segmentId) {
    const int id = shmget(key, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | UPFLOW_EXCHANGE_MODE);
    if (id == -1) {
        std::perror("shmget");
        return nullptr;
    }
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) != 0) {
        std::perror("shmctl");
        return nullptr;
    }
    if (!SafeIpcOwner(info.shm_perm)) {
        ReportUnsafeOwner("segment", "-M", key, info.shm_perm);
        return nullptr;
    }
    if (segmentId != nullptr) {
        *segmentId = id;
    }
    return MapFrameExchange(id);
}

bool SegmentRemoved(int segmentId) {
    shmid_ds info{};
    if (shmctl(segmentId, IPC_STAT, &info) != 0) {
        // Gone altogether; any other failure (none is expected for a segment
        // this process has mapped) is no reason to stop serving it.
        return errno == EIDRM || errno == EINVAL;
    }
    return (info.shm_perm.mode & SHM_DEST) != 0;
}

bool LockRemoved(int lockId) {
    semid_ds info{};
    // Gone (ipcrm -S): a second upflowd would now get a fresh lock.
    return semctl(lockId, 0, IPC_STAT, &info) != 0 && (errno == EIDRM || errno == EINVAL);
}

bool TakeConsumerLock(key_t key, int* lockId) {
    int id = -1;
    int holder = 0;
    // Twice at most: once more after a stale lock was removed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A new set starts at 0 (Linux zeroes it), which is "free": no
        // start-up race over who initialises it.
        id = semget(key, 1, IPC_CREAT | UPFLOW_EXCHANGE_MODE);
        if (id == -1) {
            std::perror("semget");
            return false;
        }
        semid_ds info{};
        if (semctl(id, 0, IPC_STAT, &info) != 0) {
            std::perror("semctl");
            return false;
        }
        if (!SafeIpcOwner(info.sem_perm)) {
            ReportUnsafeOwner("lock", "-S", key, info.sem_perm);
            return false;
        }
        // Wait-for-zero and the raise are one atomic step.
        sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO | IPC_NOWAIT}};
        if (semop(id, take, 2) == 0) {
            if (lockId != nullptr) {
                *lockId = id;
            }
            return true;
        }
        if (errno != EAGAIN) {
            std::perror("semop");
            return false;
        }
        // Raised by a process that is gone: it was raised without SEM_UNDO (a
        // holder with it is undone by the kernel as it dies), and nobody will
        // ever lower it. Removing the set lets this start make a fresh one; a
        // holder that lives keeps its lock.
        holder = semctl(id, 0, GETPID);
        const bool holderGone = holder <= 0 || (kill(holder, 0) != 0 && errno == ESRCH);
        if (!holderGone || semctl(id, 0, IPC_RMID) != 0) {
            break;
        }
    }
    std::fprintf(stderr,
                 "upflowd: another upflowd (process %d) already serves the frame exchange under key "
                 "%d (0x%X); this one does not start\n",
                 holder, static_cast<int>(key), static_cast<unsigned>(key));
    return false;
}

FrameExchange* MapFrameExchange(int segmentId) {
    void* address = shmat(segmentId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        std::perror("shmat");
        return nullptr;
    }
    return static_cast<FrameExchange*>(address);
}

uint8_t LoadSlotState(const FrameExchange* exchange, int32_t slot) {
    // The byte lives in memory another process writes: read it afresh each
    // time, with acquire order so the frame behind a 1 is seen whole.
    return __atomic_load_n(&exchange->slotState[slot], __ATOMIC_ACQUIRE);
}

void StoreSlotState(FrameExchange* exchange, int32_t slot, uint8_t state) {
    std::atomic_ref<uint8_t>(exchange->slotState[slot]).store(state, std::memory_order_release);
}

void ResetSlotStates(FrameExchange* exchange) {
    // A producer reads byte 6 as "a start-up has begun" and byte 7 as "it is
    // complete": every slot is free and slot 0 is the one polled.
    StoreSlotState(exchange, UPFLOW_RESTART_BYTE, kSlotFree);
    for (int32_t k = 0; k < kSlotCount; ++k) {
        StoreSlotState(exchange, k, kSlotFree);
    }
    StoreSlotState(exchange, UPFLOW_STARTED_BYTE, kSlotFree);
}

bool TakeSlot(FrameExchange* exchange, int32_t slot) {
    uint8_t expected = kSlotReady;
    return std::atomic_ref<uint8_t>(exchange->slotState[slot])
        .compare_exchange_strong(expected, kSlotBusy, std::memory_order_acq_rel, std::memory_order_acquire);
}

bool WithdrawSlot(FrameExchange* exchange, int32_t slot) {
    uint8_t expected = kSlotReady;
    return std::atomic_ref<uint8_t>(exchange->slotState[slot])
        .compare_exchange_strong(expected, kSlotFree, std::memory_order_acq_rel, std::memory_order_acquire);
}

bool ClearWritingMark(FrameExchange* exchange, int32_t slot) {
    uint8_t expected = kSlotWriting;
    return std::atomic_ref<uint8_t>(exchange->slotState[slot])
        .compare_exchange_strong(expected, kSlotFree, std::memory_order_acq_rel, std::memory_order_acquire);
}

void MarkSlotWriting(FrameExchange* exchange, int32_t slot) {
    StoreSlotState(exchange, slot, kSlotWriting);
    // A release store orders what came before it; the pixels come after. The
    // fence keeps them behind the mark, as the writer of a sequence lock does.
    std::atomic_thread_fence(std::memory_order_release);
}

uint32_t PackProgress(const Progress& progress) {
    return (uint32_t{progress.generation} << UPFLOW_PROGRESS_GENERATION_SHIFT) |
           ((static_cast<uint32_t>(progress.slot) & UPFLOW_PROGRESS_SLOT_MASK) << UPFLOW_PROGRESS_SLOT_SHIFT) |
           (progress.count & kProgressCountMask);
}

Progress UnpackProgress(uint32_t word) {
    Progress progress;
    progress.generation = static_cast<uint8_t>(word >> UPFLOW_PROGRESS_GENERATION_SHIFT);
    progress.slot = static_cast<int32_t>((word >> UPFLOW_PROGRESS_SLOT_SHIFT) & UPFLOW_PROGRESS_SLOT_MASK);
    progress.count = word & kProgressCountMask;
    return progress;
}

uint32_t LoadProgressWord(const FrameExchange* exchange) {
    return __atomic_load_n(&exchange->progress, __ATOMIC_SEQ_CST);
}

void StoreProgressWord(FrameExchange* exchange, uint32_t word) {
    std::atomic_ref<uint32_t>(exchange->progress).store(word, std::memory_order_seq_cst);
}

uint8_t NextGeneration(uint8_t generation) {
    return generation >= 254 ? 1 : static_cast<uint8_t>(generation + 1);
}

uint8_t StartingGeneration(uint8_t old) {
    const uint8_t next = NextGeneration(old);
    return IsServingGeneration(next) ? NextGeneration(next) : next;
}

uint8_t LoadProducerAck(const FrameExchange* exchange) {
    return __atomic_load_n(&exchange->producerAck, __ATOMIC_SEQ_CST);
}

void StoreProducerAck(FrameExchange* exchange, uint8_t ack) {
    std::atomic_ref<uint8_t>(exchange->producerAck).store(ack, std::memory_order_seq_cst);
}

int32_t BeginConsumerGeneration(FrameExchange* exchange) {
    const Progress old = LoadProgress(exchange);
    // The interim word first, before producerAck is read: a producer that
    // joins from here on reads it (or the word after it) and waits, as no
    // producer joins on an even generation; one that stored its
    // acknowledgement before is seen below. Without it, a producer joining
    // between the read of producerAck and the store of the word would go on
    // at the old slot while this start-up went back to slot 0. The interim
    // keeps the old slot and count, so a start-up killed right after it
    // leaves the next one all it needs.
    Progress interim = old;
    interim.generation = StartingGeneration(old.generation);
    StoreProgressWord(exchange, PackProgress(interim));
    Progress next;
    next.generation = NextGeneration(interim.generation);
    next.count = old.count;
    // A producer that follows the word keeps every frame at its ring position
    // across restarts, so the wait goes on where the old consumer stopped. A
    // slot number beyond the ring can only come from a foreign word: start
    // over at 0 then, as for a producer that knows nothing of the word.
    const bool follower = LoadProducerAck(exchange) != 0;
    next.slot = follower && old.slot < kSlotCount ? old.slot : 0;
    // The word before the state bytes: a producer that reads a freed slot
    // and then the word sees the new generation with it.
    StoreProgressWord(exchange, PackProgress(next));
    ResetSlotStates(exchange);
    return next.slot;
}

}  // namespace upflow
