/*
 * Hands frames to upflowd one at a time and brings back what it published. Exchange parks the
 * caller's pointers in members, joins the session if needed and asks for one more frame; the hooks
 * find those members through the user pointer. Because of that shared state, calls on one object
 * must not overlap. An end other than kDone becomes an exception in Fail, and the session is kept
 * between calls until the destructor leaves it.
 */
#include "feed/exchange_producer.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <fmt/format.h>

#include "base/tool_error.h"
#include "exchange/exchange_segment.h"

namespace upflow::tools {
namespace {

// Tests only: UPFLOW_FEED_STORE_DELAY_MS=N holds the feed N ms before every
// store it makes into the segment, so that a restart of upflowd falls into
// each window between a check and a store.
int64_t StoreDelayMilliseconds() {
    // The variable is read once, at the first call. Values from 1 to 1000 count: 250 gives 250,
    // while 5000, a negative number or plain text gives 0, no delay.
    static const int64_t delay = [] {
        const char* text = std::getenv("UPFLOW_FEED_STORE_DELAY_MS");
        const int64_t value = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
        return value > 0 && value <= 1000 ? value : int64_t{0};
    }();
    return delay;
}

void DelayStore(ProducerStore, void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(StoreDelayMilliseconds()));
}

}  // namespace

ExchangeProducer::ExchangeProducer(FrameExchange* exchange, const ProducerSettings& settings,
                                   std::function<bool()> stop)
    : exchange_(exchange), settings_(settings), stop_(std::move(stop)) {}

ExchangeProducer::~ExchangeProducer() {
    LeaveExchange(session_);
}

int32_t ExchangeProducer::nextSlot() const {
    return session_.joined ? SlotOfFrame(session_, session_.done) : -1;
}

// Does not return. An end other than kStopped is reported as a timeout, and run_.oldestTaken picks
// the message, so it must be right before the call.
void ExchangeProducer::Fail(ProducerEnd end, int64_t index) const {
    if (end == ProducerEnd::kStopped) {
        throw ToolError("interrupted", kExitInterrupted);
    }
    throw ToolError(run_.oldestTaken ? fmt::format("upflowd took frame {} but did not finish it within {} ms",
                                                   index, settings_.timeout.count())
                                     : fmt::format("no consumer took frame {} within {} ms - is upflowd running?",
                                                   index, settings_.timeout.count()),
                    kExitTimeout);
}

void ExchangeProducer::Exchange(const uint8_t* frame, int64_t index, ResultBlock& results) {
    ProducerHooks hooks;
    hooks.user = this;
    // An empty stop_ counts as no request; calling it would throw std::bad_function_call.
    hooks.stop = [](void* user) {
        const auto* self = static_cast<ExchangeProducer*>(user);
        return self->stop_ && self->stop_();
    };
    hooks.fill = [](uint8_t* slotFrame, int64_t, void* user) {
        const auto* self = static_cast<ExchangeProducer*>(user);
        FrameExchange* fx = self->exchange_;
        std::memcpy(slotFrame, self->frame_, UPFLOW_FRAME_BYTES);
        // upflowd reads the parameters when it takes the slot and the zones
        // while it works on it; both are in place before the ready mark
        // publishes them.
        const Parameters& p = self->settings_.parameters;
        fx->holdSeconds = p.holdSeconds;
        fx->sensitivity = p.sensitivity;
        fx->clearMask = p.clearMask;
        // Copies the whole array, not just the first zoneCount entries, so zones from an earlier
        // writer do not linger.
        std::memcpy(fx->zones, p.zones.data(), sizeof(fx->zones));
    };
    // The full array is copied whatever the count; only the first resultCount entries belong to
    // the frame.
    hooks.done = [](const ResultBlock& published, int64_t, void* user) {
        const auto* self = static_cast<ExchangeProducer*>(user);
        self->results_->resultCount = published.resultCount;
        std::memcpy(self->results_->results, published.results, sizeof(published.results));
    };
    hooks.reoffered = [](int64_t, int32_t slot, void* user) {
        const auto* self = static_cast<ExchangeProducer*>(user);
        fmt::print(stderr, "upflow-feed: upflowd restarted; frame {} is offered again in slot {}\n",
                   self->index_, slot);
    };
    if (StoreDelayMilliseconds() > 0) {
        hooks.beforeStore = DelayStore;
    }
    // Set before joining or producing, as the hooks read them; both buffers must stay valid until
    // this call returns.
    frame_ = frame;
    index_ = index;
    results_ = &results;
    if (!session_.joined) {
        const ProducerEnd end = JoinExchange(session_, exchange_, hooks, settings_.timeout);
        if (end != ProducerEnd::kDone) {
            // run_ may still hold true from an earlier frame, but after a failed join this one was
            // never taken.
            run_.oldestTaken = false;
            Fail(end, index);
        }
    }
    // The position comes from the session's own count; index only appears in messages.
    const ProducerEnd end = ProduceFrames(session_, session_.done + 1, 1, hooks, settings_.timeout, run_);
    if (end != ProducerEnd::kDone) {
        Fail(end, index);
    }
}

}  // namespace upflow::tools
