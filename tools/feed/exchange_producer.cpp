#include "feed/exchange_producer.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fmt/format.h>

#include "run/tool_error.h"
#include "exchange/exchange_segment.h"
#include "exchange/frame_producer.h"

namespace upflow::tools {
namespace {

using Clock = std::chrono::steady_clock;

// upflowd polls a slot that is not ready every 20 ms; three of its polls and a
// little slack are how long a probe waits for a ready slot to be taken.
constexpr auto kConsumerPoll = std::chrono::microseconds(UPFLOW_POLL_MICROSECONDS);
constexpr auto kProbeWait = 3 * kConsumerPoll + std::chrono::milliseconds(10);
// Our own polling is finer, so lockstep costs little beyond upflowd's poll.
constexpr long kOwnPollNanoseconds = 500'000;

void Nap() {
    timespec pause{0, kOwnPollNanoseconds};
    nanosleep(&pause, nullptr);
}

bool Withdraw(FrameExchange* exchange, int32_t slot) {
    uint8_t expected = kSlotReady;
    return std::atomic_ref<uint8_t>(exchange->slotState[slot])
        .compare_exchange_strong(expected, kSlotFree, std::memory_order_acq_rel);
}

}  // namespace

ExchangeProducer::ExchangeProducer(FrameExchange* exchange, const ProducerSettings& settings,
                                   std::function<bool()> stop)
    : exchange_(exchange), settings_(settings), stop_(std::move(stop)) {}

void ExchangeProducer::CheckStop() const {
    if (stop_ && stop_()) {
        throw ToolError("interrupted", kExitInterrupted);
    }
}

void ExchangeProducer::Fill(int32_t slot, const uint8_t* frame) {
    std::memcpy(exchange_->frames[slot], frame, UPFLOW_FRAME_BYTES);
    // upflowd reads the parameters when it takes the slot and the zones while
    // it works on it; both are in place before the ready mark publishes them.
    exchange_->holdSeconds = settings_.holdSeconds;
    exchange_->sensitivity = settings_.sensitivity;
    exchange_->clearMask = settings_.clearMask;
    std::memcpy(exchange_->zones, settings_.zones.data(), sizeof(exchange_->zones));
    StoreSlotState(exchange_, slot, kSlotReady);
}

// upflowd keeps its slot index across producer runs, so a new producer does
// not know which slot it waits on. Probe: offer the first frame in slot s; if
// the ready mark is taken within a few of upflowd's polls, s is the slot;
// otherwise withdraw it (1 -> 2 by compare-exchange) and offer it in s + 1.
//
// A small race remains: upflowd reads the 1 and writes 0 as two steps, so our
// compare-exchange can withdraw the frame just after upflowd has seen it ready
// and just before it marks it busy. upflowd then processes the frame from
// slot s anyway (we leave its bytes alone) and next takes the copy we put into
// s + 1: the first frame is processed twice, which costs one identical frame
// (no motion) and nothing else. Slot s ends up free either way.
int32_t ExchangeProducer::FindConsumerSlot(const uint8_t* frame, int64_t index) {
    // Marked before the first offer: a restart from here on is seen.
    MarkProducer(exchange_);
    auto deadline = Clock::now() + settings_.timeout;
    int32_t slot = 0;
    while (true) {
        CheckStop();
        if (ConsumerRestarted(exchange_)) {
            FollowRestart(index);  // the new upflowd waits on slot 0
            deadline = Clock::now() + settings_.timeout;
            slot = 0;
        }
        if (Clock::now() > deadline) {
            throw ToolError(fmt::format("no consumer took frame {} within {} ms - is upflowd running?",
                                        index, settings_.timeout.count()),
                            kExitTimeout);
        }
        const uint8_t state = LoadSlotState(exchange_, slot);
        if (state == kSlotBusy) {
            // upflowd works on this slot (or died on it); it will look at the
            // next one when it is done.
            slot = (slot + 1) % UPFLOW_SLOT_COUNT;
            timespec pause{0, long{UPFLOW_POLL_MICROSECONDS} * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (state == kSlotReady) {
            // A ready frame someone left behind. If upflowd waits here it takes
            // it within a poll; if not, withdraw it and use the slot.
            const auto until = Clock::now() + kProbeWait;
            while (Clock::now() < until && LoadSlotState(exchange_, slot) == kSlotReady) {
                Nap();
            }
            if (!Withdraw(exchange_, slot)) {
                slot = (slot + 1) % UPFLOW_SLOT_COUNT;  // taken: upflowd moves on after it
                continue;
            }
        }
        Fill(slot, frame);
        const auto until = Clock::now() + kProbeWait;
        while (Clock::now() < until && LoadSlotState(exchange_, slot) == kSlotReady) {
            Nap();
        }
        if (LoadSlotState(exchange_, slot) != kSlotReady || !Withdraw(exchange_, slot)) {
            return slot;  // taken
        }
        slot = (slot + 1) % UPFLOW_SLOT_COUNT;
    }
}

// upflowd was started again (by its supervisor): it freed every slot and
// waits on slot 0, and whatever we had offered is lost. Wait for its start-up
// to complete, take back a frame that still stands ready out of turn, and mark
// the spare state bytes again for the next restart.
void ExchangeProducer::FollowRestart(int64_t index) {
    const auto deadline = Clock::now() + settings_.timeout;
    while (!ConsumerStartupComplete(exchange_)) {
        CheckStop();
        if (Clock::now() > deadline) {
            throw ToolError(fmt::format("upflowd restarted at frame {} but did not finish its start-up within {} ms",
                                        index, settings_.timeout.count()),
                            kExitTimeout);
        }
        Nap();
    }
    for (int32_t k = UPFLOW_SLOT_COUNT - 1; k >= 0; --k) {
        Withdraw(exchange_, k);
    }
    MarkProducer(exchange_);
    restarts_ += 1;
    fmt::print(stderr, "upflow-feed: upflowd restarted; frame {} is offered again from slot 0\n", index);
}

bool ExchangeProducer::AwaitDone(int32_t slot, int64_t index) {
    const auto deadline = Clock::now() + settings_.timeout;
    while (true) {
        // A slot freed by a restart is not a frame done: the check comes after
        // the slot's byte is read, and a restart writes byte 6 before the slots.
        const bool free = LoadSlotState(exchange_, slot) == kSlotFree;
        if (ConsumerRestarted(exchange_)) {
            return false;
        }
        if (free) {
            return true;
        }
        CheckStop();
        if (Clock::now() > deadline) {
            const bool taken = LoadSlotState(exchange_, slot) == kSlotBusy;
            throw ToolError(taken ? fmt::format("upflowd took frame {} but did not finish it within {} ms",
                                                index, settings_.timeout.count())
                                  : fmt::format("no consumer took frame {} within {} ms - is upflowd running?",
                                                index, settings_.timeout.count()),
                            kExitTimeout);
        }
        Nap();
    }
}

void ExchangeProducer::Exchange(const uint8_t* frame, int64_t index, ResultBlock& results) {
    int32_t slot = nextSlot_;
    if (slot < 0) {
        slot = FindConsumerSlot(frame, index);
    } else {
        // Lockstep: the slot was handed back long ago, but a restarted upflowd
        // or another producer may hold it; never overwrite a frame in use.
        const auto deadline = Clock::now() + settings_.timeout;
        uint8_t state;
        while ((state = LoadSlotState(exchange_, slot)) == kSlotBusy || state == kSlotReady) {
            if (ConsumerRestarted(exchange_)) {
                break;
            }
            CheckStop();
            if (Clock::now() > deadline) {
                throw ToolError(fmt::format("slot {} did not become free within {} ms", slot,
                                            settings_.timeout.count()),
                                kExitTimeout);
            }
            Nap();
        }
        if (ConsumerRestarted(exchange_)) {
            FollowRestart(index);
            slot = 0;
        }
        Fill(slot, frame);
    }
    // Acquire: the results of the frame are complete. A restart loses the
    // frame; it goes again into slot 0, where the new upflowd waits.
    while (!AwaitDone(slot, index)) {
        FollowRestart(index);
        slot = 0;
        Fill(slot, frame);
    }
    const ResultBlock& published = exchange_->resultBlock;
    results.resultCount = published.resultCount;
    std::memcpy(results.results, published.results, sizeof(results.results));
    nextSlot_ = (slot + 1) % UPFLOW_SLOT_COUNT;
}

}  // namespace upflow::tools
