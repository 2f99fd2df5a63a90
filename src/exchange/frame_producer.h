// The capture side of the frame exchange, as the contract header tells a
// capture process to do it: up to six frames in flight, strictly in slot
// order, and a consumer restart followed by offering the lost frames again
// from slot 0. upflowd does not use it; the soak driver and the tests do, and
// it shows a capture-process writer the whole protocol in one place.
#pragma once

#include <chrono>
#include <cstdint>

#include <upflow/frame_exchange.h>

namespace upflow {

// Producer side of the restart signal on the two spare state bytes.
// Stores the producer mark into byte 7, then byte 6.
void MarkProducer(FrameExchange* exchange);
// A consumer has (re)started since the marks were stored: byte 6 or 7 reads 2.
bool ConsumerRestarted(const FrameExchange* exchange);
// That start-up is complete: byte 7 reads 2 (every slot free, slot 0 polled).
bool ConsumerStartupComplete(const FrameExchange* exchange);

struct ProducerHooks {
    // Writes frame `index` into a slot's 480 x 272 bytes. Called again for
    // the same index when a consumer restart lost the frame.
    void (*fill)(uint8_t* slotFrame, int64_t index, void* user) = nullptr;
    // Frame `index` came back. With one frame in flight `results` are that
    // frame's; with more, a later frame may already have overwritten them.
    void (*done)(const ResultBlock& results, int64_t index, void* user) = nullptr;
    // Asked between polls; true ends the run.
    bool (*stop)(void* user) = nullptr;
    void* user = nullptr;
};

struct ProducerRun {
    int64_t framesDone = 0;   // frames 0 .. framesDone - 1 came back, in order
    int64_t restarts = 0;     // consumer restarts followed
    int64_t framesResent = 0; // frames offered again after a restart
    int64_t outOfOrder = 0;   // a later slot came back before the oldest (never expected)
};

enum class ProducerEnd {
    kDone,        // every frame came back
    kStopped,     // the stop hook said so
    kNoProgress,  // no frame came back (and no restart completed) within the timeout
    kNotFresh,    // the spare bytes are not both 2: where the consumer waits is unknown
};

// Offers frames 0 .. frameCount - 1 with up to `depth` (1..6) in flight and
// waits until every one has come back. Starts at slot 0, which needs a
// consumer that has started and served no producer since (both spare bytes
// read 2). `progressTimeout` bounds the wait for any one step.
ProducerEnd ProduceFrames(FrameExchange* exchange, int64_t frameCount, int32_t depth,
                          const ProducerHooks& hooks, std::chrono::milliseconds progressTimeout,
                          ProducerRun& run);

}  // namespace upflow
