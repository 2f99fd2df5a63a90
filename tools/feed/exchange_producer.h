// The capture side of the frame exchange: puts frames into the slots of the
// upflowd segment, one at a time, and reads back each frame's results.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include <upflow/frame_exchange.h>

namespace upflow::tools {

struct ProducerSettings {
    std::chrono::milliseconds timeout{5000};  // for a slot to be taken, or to be done
    uint8_t holdSeconds = 10;
    uint8_t sensitivity = 8;
    uint8_t clearMask = 0;
    std::array<ExclusionZone, UPFLOW_ZONE_COUNT> zones{};
};

// Lockstep producer: one frame in flight, so the results read after a frame's
// slot is handed back are exactly that frame's. It follows restarts of upflowd
// through the spare state bytes and offers the lost frame again at slot 0.
class ExchangeProducer {
public:
    // `stop`, when given, is asked while waiting on upflowd; once it answers
    // true the wait ends with ToolError(kExitInterrupted).
    ExchangeProducer(FrameExchange* exchange, const ProducerSettings& settings,
                     std::function<bool()> stop = {});
    // Puts `frame` into the next slot, marks it ready and waits until upflowd
    // has handed it back; then copies the published results into `results`.
    // The first frame finds the slot upflowd waits on (see the .cpp). Throws
    // ToolError with kExitTimeout when upflowd does not take or finish the
    // frame in time, kExitInterrupted once `stop` asks for it.
    void Exchange(const uint8_t* frame, int64_t index, ResultBlock& results);
    // The slot the next frame goes to; -1 before the first frame.
    int32_t nextSlot() const { return nextSlot_; }
    // Restarts of upflowd followed so far (see the contract header).
    int64_t restarts() const { return restarts_; }

private:
    void Fill(int32_t slot, const uint8_t* frame);
    int32_t FindConsumerSlot(const uint8_t* frame, int64_t index);
    // False when a restart of upflowd lost the frame.
    bool AwaitDone(int32_t slot, int64_t index);
    void FollowRestart(int64_t index);
    void CheckStop() const;

    FrameExchange* exchange_;
    ProducerSettings settings_;
    std::function<bool()> stop_;
    int32_t nextSlot_ = -1;
    int64_t restarts_ = 0;
};

}  // namespace upflow::tools
