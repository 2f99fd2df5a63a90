// The capture side of the frame exchange: puts frames into the slots of the
// upflowd segment, one at a time, and reads back each frame's results.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include <upflow/frame_exchange.h>

#include "base/parameters.h"
#include "exchange/frame_producer.h"

namespace upflow::tools {

struct ProducerSettings {
    std::chrono::milliseconds timeout{5000};  // for a slot to be taken, or to be done
    Parameters parameters;  // written into the segment with every frame
};

// Lockstep producer: one frame in flight, so the results read after a frame
// is finished are exactly that frame's. A thin user of the one producer in
// src/exchange/frame_producer.h, which follows restarts of upflowd through
// the progress word.
class ExchangeProducer {
public:
    // `stop`, when given, is asked while waiting on upflowd; once it answers
    // true the wait ends with ToolError(kExitInterrupted).
    ExchangeProducer(FrameExchange* exchange, const ProducerSettings& settings,
                     std::function<bool()> stop = {});
    // Leaves the segment (producerAck back to 0).
    ~ExchangeProducer();
    ExchangeProducer(const ExchangeProducer&) = delete;
    ExchangeProducer& operator=(const ExchangeProducer&) = delete;
    // Puts `frame` into its slot, marks it ready and waits until upflowd has
    // finished it; then copies the published results into `results`. The
    // first frame joins upflowd where it waits. Throws ToolError with
    // kExitTimeout when upflowd does not take or finish the frame in time,
    // kExitInterrupted once `stop` asks for it.
    void Exchange(const uint8_t* frame, int64_t index, ResultBlock& results);
    // The slot the next frame goes to; -1 before the first frame.
    int32_t nextSlot() const;
    // Restarts of upflowd seen so far.
    int64_t restarts() const { return run_.restarts; }

private:
    void Fail(ProducerEnd end, int64_t index) const;

    FrameExchange* exchange_;
    ProducerSettings settings_;
    std::function<bool()> stop_;
    ProducerSession session_;
    ProducerRun run_;
    // What the hooks need for the frame in hand.
    const uint8_t* frame_ = nullptr;
    int64_t index_ = 0;
    ResultBlock* results_ = nullptr;
};

}  // namespace upflow::tools
