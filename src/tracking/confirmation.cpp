#include "tracking/confirmation.h"

namespace upflow {

namespace {

// A candidate joins a chain when the smaller box is less than three times
// their shared area.
constexpr int32_t kChainOverlapFactor = 3;

// What each chain has seen during one call; nothing of it outlives the call.
struct ChainFlags {
    uint8_t hitCount[kWorkCapacity];  // frames with a candidate, the first included
    bool seenLast[kWorkCapacity];     // matched in the slot merged last, or just started
    bool retired[kWorkCapacity];      // missed two slots in a row: takes nothing more
    bool matchedNow[kWorkCapacity];
};

// Links one slot's candidates to the chains, then starts new chains from the
// candidates that joined none.
void MergeSlot(WorkList& work, ChainFlags& chains, const HistorySlot& slot) {
    const int32_t chainCount = work.count;
    bool taken[kListCapacity] = {};
    for (int32_t p = 0; p < chainCount; ++p) {
        chains.matchedNow[p] = false;
    }

    // Earlier chains choose first and take the first free candidate that
    // overlaps, not the best one.
    for (int32_t p = 0; p < chainCount; ++p) {
        if (chains.retired[p]) {
            continue;
        }
        for (int32_t m = 0; m < slot.count; ++m) {
            if (taken[m] || !OverlapByFactor(work.objects[p], slot.candidates[m],
                                             kChainOverlapFactor)) {
                continue;
            }
            taken[m] = true;
            chains.matchedNow[p] = true;
            work.objects[p] = slot.candidates[m];
            break;
        }
    }

    // One missed slot is bridged; the second miss in a row retires the chain.
    for (int32_t p = 0; p < chainCount; ++p) {
        if (chains.matchedNow[p]) {
            ++chains.hitCount[p];
            chains.seenLast[p] = true;
        } else {
            if (!chains.seenLast[p]) {
                chains.retired[p] = true;
            }
            chains.seenLast[p] = false;
        }
    }

    for (int32_t m = 0; m < slot.count && work.count < kWorkCapacity; ++m) {
        if (!taken[m]) {
            work.objects[work.count] = slot.candidates[m];
            ++work.count;
        }
    }
}

}  // namespace

void ConfirmCandidates(TrackingState& state) {
    ConfirmedList& confirmed = state.confirmed;
    WorkList& work = state.work;
    const HistoryRing& ring = state.history;

    confirmed.count = 0;
    const uint8_t confirmThreshold = static_cast<uint8_t>(state.confirmCount - 1);
    ChainFlags chains;
    for (int32_t p = 0; p < kWorkCapacity; ++p) {
        chains.hitCount[p] = 1;
        chains.seenLast[p] = true;
        chains.retired[p] = false;
        chains.matchedNow[p] = false;
    }

    // The slot after the current one holds the oldest of the six frames.
    for (int32_t age = 0; age < kHistorySlots; ++age) {
        const HistorySlot& slot = ring.slots[(ring.writeIndex + 1 + age) % kHistorySlots];
        if (age == 0) {
            work.count = slot.count;
            for (int32_t m = 0; m < slot.count; ++m) {
                work.objects[m] = slot.candidates[m];
            }
        } else {
            MergeSlot(work, chains, slot);
        }
    }

    // Retired chains are reported too: retirement only ends their matching.
    for (int32_t p = 0; p < work.count && confirmed.count < kListCapacity; ++p) {
        if (chains.hitCount[p] >= confirmThreshold) {
            confirmed.objects[confirmed.count] = work.objects[p];
            ++confirmed.count;
        }
    }
}

}  // namespace upflow
