#include "exchange/exchange_segment.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace upflow {

FrameExchange* AttachFrameExchange(key_t key, int* segmentId) {
    const int id = shmget(key, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | UPFLOW_EXCHANGE_MODE);
    if (id == -1) {
        std::perror("shmget");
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

bool TakeConsumerLock(key_t key) {
    // A new set starts at 0 (Linux zeroes it), which is "free": no start-up
    // race over who initialises it.
    const int id = semget(key, 1, IPC_CREAT | UPFLOW_EXCHANGE_MODE);
    if (id == -1) {
        std::perror("semget");
        return false;
    }
    // Wait-for-zero and the raise are one atomic step.
    sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO | IPC_NOWAIT}};
    if (semop(id, take, 2) == 0) {
        return true;
    }
    if (errno != EAGAIN) {
        std::perror("semop");
        return false;
    }
    const int holder = semctl(id, 0, GETPID);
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

}  // namespace upflow
