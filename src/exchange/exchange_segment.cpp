#include "exchange/exchange_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdio>

namespace upflow {

FrameExchange* AttachFrameExchange(key_t key) {
    const int id = shmget(key, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | UPFLOW_EXCHANGE_MODE);
    if (id == -1) {
        std::perror("shmget");
        return nullptr;
    }
    return MapFrameExchange(id);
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
    for (int32_t k = 0; k < UPFLOW_STATE_BYTES; ++k) {
        StoreSlotState(exchange, k, kSlotFree);
    }
}

}  // namespace upflow
