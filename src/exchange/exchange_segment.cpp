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

IpcOwner OwnerOf(const ipc_perm& perm) {
    return IpcOwner{perm.uid, perm.cuid, static_cast<unsigned>(perm.mode & 0777)};
}

std::string KeyText(key_t key) {
    char text[48];
    std::snprintf(text, sizeof text, "%d (0x%X)", static_cast<int>(key), static_cast<unsigned>(key));
    return text;
}

// Prints the rule's message for a refused object and returns false.
bool Refuse(IpcKind kind, key_t key, const IpcOwner& owner, bool unopenable) {
    const uid_t self = geteuid();
    std::fprintf(stderr, "upflowd: %s; this one does not start\n",
                 OwnerRuleMessage(kind, key, owner, self, self, unopenable).c_str());
    return false;
}

}  // namespace

bool OwnerRuleHolds(const IpcOwner& owner, uid_t self, uid_t consumer) {
    const auto trusted = [&](uid_t uid) { return uid == self || uid == consumer || uid == 0; };
    return trusted(owner.uid) && trusted(owner.cuid) && (owner.mode & 077) == 0;
}

bool FindIpcOwner(IpcKind kind, key_t key, IpcOwner& owner) {
    std::FILE* file = std::fopen(kind == IpcKind::kSegment ? "/proc/sysvipc/shm" : "/proc/sysvipc/sem", "r");
    if (file == nullptr) {
        return false;
    }
    // shm: key shmid perms size cpid lpid nattch uid gid cuid cgid ...
    // sem: key semid perms nsems uid gid cuid cgid ...
    char line[512];
    bool found = false;
    std::fgets(line, sizeof line, file);  // the heading
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        long long lineKey = 0;
        unsigned mode = 0;
        unsigned long uid = 0, cuid = 0;
        int fields = 0;
        if (kind == IpcKind::kSegment) {
            unsigned long long skip[4];
            unsigned long gid = 0;
            fields = std::sscanf(line, "%lld %*d %o %llu %llu %llu %llu %lu %lu %lu", &lineKey, &mode, &skip[0],
                                 &skip[1], &skip[2], &skip[3], &uid, &gid, &cuid);
            found = fields == 9 && static_cast<key_t>(lineKey) == key;
        } else {
            unsigned long nsems = 0, gid = 0;
            fields = std::sscanf(line, "%lld %*d %o %lu %lu %lu %lu", &lineKey, &mode, &nsems, &uid, &gid, &cuid);
            found = fields == 6 && static_cast<key_t>(lineKey) == key;
        }
        if (found) {
            owner = IpcOwner{static_cast<uid_t>(uid), static_cast<uid_t>(cuid), mode & 0777};
        }
    }
    std::fclose(file);
    return found;
}

std::string OwnerRuleMessage(IpcKind kind, key_t key, const IpcOwner& owner, uid_t self, uid_t consumer,
                             bool unopenable) {
    const char* what = kind == IpcKind::kSegment ? "segment" : "lock";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", owner.mode & 0777);
    const std::string selfText = "uid " + std::to_string(self);
    const std::string whom = consumer == self ? selfText : selfText + ", uid " + std::to_string(consumer);
    char ipcrm[32];
    std::snprintf(ipcrm, sizeof ipcrm, "ipcrm %s 0x%X", kind == IpcKind::kSegment ? "-M" : "-S",
                  static_cast<unsigned>(key));
    return std::string("the frame-exchange ") + what + " under key " + KeyText(key) + " belongs to uid " +
           std::to_string(owner.uid) + " (created by uid " + std::to_string(owner.cuid) + ") with mode " + mode +
           (unopenable ? ", which " + selfText + " may not open" : std::string()) + "; it must belong to " + whom +
           " or root and grant nothing to group or others. Two ways out: remove it (" + ipcrm +
           ") and start upflowd first, so that upflowd makes its own; or let the capture process make it as uid " +
           std::to_string(consumer) + " with mode 0600 (as root: make it, then hand it to uid " +
           std::to_string(consumer) + " with IPC_SET)";
}

FrameExchange* AttachFrameExchange(key_t key, int* segmentId) {
    const int id = shmget(key, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | UPFLOW_EXCHANGE_MODE);
    if (id == -1) {
        // Someone else's, and closed to us (a capture process of root's that
        // started first, say): say whose and what to do, not just EACCES.
        IpcOwner owner;
        if (errno == EACCES && FindIpcOwner(IpcKind::kSegment, key, owner)) {
            Refuse(IpcKind::kSegment, key, owner, true);
            return nullptr;
        }
        std::perror("shmget");
        return nullptr;
    }
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) != 0) {
        std::perror("shmctl");
        return nullptr;
    }
    if (!OwnerRuleHolds(OwnerOf(info.shm_perm), geteuid(), geteuid())) {
        Refuse(IpcKind::kSegment, key, OwnerOf(info.shm_perm), false);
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
            IpcOwner owner;
            if (errno == EACCES && FindIpcOwner(IpcKind::kLock, key, owner)) {
                return Refuse(IpcKind::kLock, key, owner, true);
            }
            std::perror("semget");
            return false;
        }
        semid_ds info{};
        if (semctl(id, 0, IPC_STAT, &info) != 0) {
            std::perror("semctl");
            return false;
        }
        if (!OwnerRuleHolds(OwnerOf(info.sem_perm), geteuid(), geteuid())) {
            return Refuse(IpcKind::kLock, key, OwnerOf(info.sem_perm), false);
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
