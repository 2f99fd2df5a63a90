#include "exchange/frame_producer.h"

#include <time.h>

#include <atomic>

#include "exchange/exchange_segment.h"

namespace upflow {
namespace {

using Clock = std::chrono::steady_clock;

void Nap() {
    // Well below the consumer's 20 ms poll, so a producer adds little latency.
    timespec pause{0, 500'000};
    nanosleep(&pause, nullptr);
}

// Takes back a frame the new consumer will never reach in turn (1 -> 2).
void Withdraw(FrameExchange* exchange, int32_t slot) {
    uint8_t expected = kSlotReady;
    std::atomic_ref<uint8_t>(exchange->slotState[slot])
        .compare_exchange_strong(expected, kSlotFree, std::memory_order_acq_rel);
}

}  // namespace

void MarkProducer(FrameExchange* exchange) {
    StoreSlotState(exchange, UPFLOW_STARTED_BYTE, UPFLOW_PRODUCER_MARK);
    StoreSlotState(exchange, UPFLOW_RESTART_BYTE, UPFLOW_PRODUCER_MARK);
}

bool ConsumerRestarted(const FrameExchange* exchange) {
    return LoadSlotState(exchange, UPFLOW_RESTART_BYTE) == kSlotFree ||
           LoadSlotState(exchange, UPFLOW_STARTED_BYTE) == kSlotFree;
}

bool ConsumerStartupComplete(const FrameExchange* exchange) {
    return LoadSlotState(exchange, UPFLOW_STARTED_BYTE) == kSlotFree;
}

ProducerEnd ProduceFrames(FrameExchange* exchange, int64_t frameCount, int32_t depth,
                          const ProducerHooks& hooks, std::chrono::milliseconds progressTimeout,
                          ProducerRun& run) {
    depth = depth < 1 ? 1 : (depth > kSlotCount ? kSlotCount : depth);
    if (LoadSlotState(exchange, UPFLOW_RESTART_BYTE) != kSlotFree ||
        LoadSlotState(exchange, UPFLOW_STARTED_BYTE) != kSlotFree) {
        return ProducerEnd::kNotFresh;
    }
    MarkProducer(exchange);
    int64_t next = run.framesDone;  // next frame to offer
    int32_t oldestSlot = 0;         // slot of frame run.framesDone
    int32_t inFlight = 0;
    auto lastProgress = Clock::now();
    while (run.framesDone < frameCount) {
        if (hooks.stop != nullptr && hooks.stop(hooks.user)) {
            return ProducerEnd::kStopped;
        }
        if (Clock::now() - lastProgress > progressTimeout) {
            return ProducerEnd::kNoProgress;
        }
        if (ConsumerRestarted(exchange)) {
            // Every frame in flight is lost, even one that came back just now:
            // it may have been freed by the start-up, not by processing.
            if (!ConsumerStartupComplete(exchange)) {
                Nap();
                continue;
            }
            // A frame marked ready after the start-up passed its slot would
            // wait there out of turn; the consumer is on slot 0 and takes none
            // of them before we offer slot 0 again.
            for (int32_t k = 1; k < kSlotCount; ++k) {
                Withdraw(exchange, k);
            }
            // Slot 0 is the one the consumer polls: it reads a 1 and writes
            // its 0 in two steps, and a withdrawal that falls between them
            // would lose. That window is a few instructions, once a restart.
            Withdraw(exchange, 0);
            MarkProducer(exchange);
            run.restarts += 1;
            run.framesResent += next - run.framesDone;
            next = run.framesDone;
            oldestSlot = 0;
            inFlight = 0;
            lastProgress = Clock::now();
            continue;
        }
        bool progressed = false;
        while (inFlight < depth && next < frameCount) {
            const int32_t slot = (oldestSlot + inFlight) % kSlotCount;
            if (LoadSlotState(exchange, slot) != kSlotFree) {
                break;
            }
            hooks.fill(exchange->frames[slot], next, hooks.user);
            StoreSlotState(exchange, slot, kSlotReady);  // release: the frame is whole
            next += 1;
            inFlight += 1;
            progressed = true;
        }
        if (inFlight > 0 && LoadSlotState(exchange, oldestSlot) == kSlotFree) {
            // Read after the slot came back: a restart in between makes the
            // frame count as lost instead (next round).
            if (ConsumerRestarted(exchange)) {
                continue;
            }
            if (hooks.done != nullptr) {
                hooks.done(exchange->resultBlock, run.framesDone, hooks.user);
            }
            run.framesDone += 1;
            oldestSlot = (oldestSlot + 1) % kSlotCount;
            inFlight -= 1;
            lastProgress = Clock::now();
            progressed = true;
        } else if (inFlight > 1) {
            for (int32_t i = 1; i < inFlight; ++i) {
                if (LoadSlotState(exchange, (oldestSlot + i) % kSlotCount) == kSlotFree) {
                    run.outOfOrder += 1;  // a consumer that skipped ahead
                    break;
                }
            }
        }
        if (!progressed) {
            Nap();
        }
    }
    return ProducerEnd::kDone;
}

}  // namespace upflow
