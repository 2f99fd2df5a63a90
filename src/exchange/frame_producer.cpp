#include "exchange/frame_producer.h"

#include <time.h>

#include "exchange/exchange_segment.h"

namespace upflow {
namespace {

using Clock = std::chrono::steady_clock;

void Nap() {
    // Well below the consumer's poll period, so a producer adds little latency.
    timespec pause{0, 500'000};
    nanosleep(&pause, nullptr);
}

void BeforeStore(const ProducerHooks& hooks, ProducerStore point) {
    if (hooks.beforeStore != nullptr) {
        hooks.beforeStore(point, hooks.user);
    }
}

bool Stopped(const ProducerHooks& hooks) {
    return hooks.stop != nullptr && hooks.stop(hooks.user);
}

// Frames of the session finished by the count in `word`. Counted from the
// count at session.done, so the 21 bits only ever span the frames in flight.
int64_t FinishedBy(const ProducerSession& session, uint32_t word) {
    return session.done + int64_t{CountsBetween(session.countAtDone, UnpackProgress(word).count)};
}

}  // namespace

int32_t SlotOfFrame(const ProducerSession& session, int64_t index) {
    return static_cast<int32_t>((session.firstSlot + index) % kSlotCount);
}

ProducerEnd JoinExchange(ProducerSession& session, FrameExchange* exchange, const ProducerHooks& hooks,
                         std::chrono::milliseconds timeout) {
    session = ProducerSession{};
    session.exchange = exchange;
    // Present before anything else: an upflowd that starts from here on goes
    // on where the last one stopped instead of going back to slot 0.
    const uint8_t seen = LoadProgress(exchange).generation;
    BeforeStore(hooks, ProducerStore::kAck);
    StoreProducerAck(exchange, seen != 0 ? seen : 255);
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (Stopped(hooks)) {
            return ProducerEnd::kStopped;
        }
        if (Clock::now() > deadline) {
            return ProducerEnd::kNoProgress;
        }
        // A frame a killed producer left ready would be taken as ours; a
        // writing mark it left would keep its slot from ever reading free.
        for (int32_t k = 0; k < kSlotCount; ++k) {
            const uint8_t state = LoadSlotState(exchange, k);
            if (state == kSlotReady || state == kSlotWriting) {
                BeforeStore(hooks, ProducerStore::kWithdraw);
                if (state == kSlotReady) {
                    WithdrawSlot(exchange, k);
                } else {
                    ClearWritingMark(exchange, k);
                }
            }
        }
        const uint32_t word = LoadProgressWord(exchange);
        const Progress progress = UnpackProgress(word);
        // No producer joins on an interim word: the start-up that stored it
        // has yet to read producerAck and decide its slot.
        bool settled = IsServingGeneration(progress.generation) && progress.slot < kSlotCount &&
                       LoadSlotState(exchange, progress.slot) != kSlotBusy;
        for (int32_t k = 0; settled && k < kSlotCount; ++k) {
            const uint8_t state = LoadSlotState(exchange, k);
            settled = state != kSlotReady && state != kSlotWriting;
        }
        // Unchanged word: upflowd finished nothing and did not start anew
        // while the slots were read, so it waits on progress.slot, and no
        // frame of anybody's stands ready.
        if (settled && LoadProgressWord(exchange) == word) {
            session.generation = progress.generation;
            session.firstSlot = progress.slot;
            session.countAtDone = progress.count;
            session.joined = true;
            BeforeStore(hooks, ProducerStore::kAck);
            StoreProducerAck(exchange, progress.generation);
            return ProducerEnd::kDone;
        }
        Nap();
    }
}

ProducerEnd ProduceFrames(ProducerSession& session, int64_t frameCount, int32_t depth,
                          const ProducerHooks& hooks, std::chrono::milliseconds progressTimeout,
                          ProducerRun& run) {
    FrameExchange* exchange = session.exchange;
    depth = depth < 1 ? 1 : (depth > kSlotCount ? kSlotCount : depth);
    auto lastProgress = Clock::now();
    while (session.done < frameCount) {
        if (Stopped(hooks)) {
            return ProducerEnd::kStopped;
        }
        bool progressed = false;
        const uint32_t word = LoadProgressWord(exchange);
        const uint8_t generation = UnpackProgress(word).generation;
        // An even generation is a start-up under way: its serving word follows.
        if (generation != session.generation && IsServingGeneration(generation)) {
            session.generation = generation;
            run.restarts += 1;
            BeforeStore(hooks, ProducerStore::kAck);
            StoreProducerAck(exchange, generation != 0 ? generation : 255);
            progressed = true;
        }
        // The count is the whole truth about what is finished: it goes on
        // across restarts, and nothing but our frames, in ring order, is ever
        // counted while we are joined.
        const int64_t finished = FinishedBy(session, word);
        while (session.done < finished && session.done < session.offered) {
            if (hooks.done != nullptr) {
                hooks.done(exchange->resultBlock, session.done, hooks.user);
            }
            session.done += 1;
            session.countAtDone = (session.countAtDone + 1) & kProgressCountMask;
            progressed = true;
        }
        if (session.done >= frameCount) {
            break;
        }
        // New frames, each into its own slot once the frame six before it is
        // finished and upflowd has given the slot back.
        while (session.offered < frameCount && session.offered < session.done + depth) {
            const int32_t slot = SlotOfFrame(session, session.offered);
            if (LoadSlotState(exchange, slot) != kSlotFree) {
                break;
            }
            // The mark first: a reader of the pixels (upflow-watch) drops a
            // copy that overlapped this write instead of showing it torn.
            BeforeStore(hooks, ProducerStore::kWriting);
            MarkSlotWriting(exchange, slot);
            BeforeStore(hooks, ProducerStore::kFrame);
            hooks.fill(exchange->frames[slot], session.offered, hooks.user);
            BeforeStore(hooks, ProducerStore::kReady);
            StoreSlotState(exchange, slot, kSlotReady);  // release: the frame is whole
            session.offered += 1;
            progressed = true;
        }
        // A slot of an unfinished frame that reads free was freed by a
        // start-up: upflowd stores the count before it frees a finished slot,
        // so the count read after the free byte would include the frame.
        for (int64_t index = session.done; index < session.offered; ++index) {
            const int32_t slot = SlotOfFrame(session, index);
            if (LoadSlotState(exchange, slot) != kSlotFree) {
                continue;
            }
            if (FinishedBy(session, LoadProgressWord(exchange)) > index) {
                break;  // finished meanwhile: counted next round
            }
            BeforeStore(hooks, ProducerStore::kReoffer);
            StoreSlotState(exchange, slot, kSlotReady);
            run.framesResent += 1;
            if (hooks.reoffered != nullptr) {
                hooks.reoffered(index, slot, hooks.user);
            }
            progressed = true;
        }
        if (progressed) {
            lastProgress = Clock::now();
            continue;
        }
        if (Clock::now() - lastProgress > progressTimeout) {
            run.oldestTaken = LoadSlotState(exchange, SlotOfFrame(session, session.done)) == kSlotBusy;
            return ProducerEnd::kNoProgress;
        }
        Nap();
    }
    return ProducerEnd::kDone;
}

void LeaveExchange(ProducerSession& session) {
    if (session.exchange != nullptr) {
        StoreProducerAck(session.exchange, 0);
    }
    session.joined = false;
}

}  // namespace upflow
