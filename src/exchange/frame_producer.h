// The capture side of the frame exchange, as the contract header tells a
// capture process to do it: up to six frames in flight, strictly in slot
// order, every frame at its ring position for the whole run, and the progress
// word as the one account of which frames upflowd has finished, across any
// number of its restarts. upflowd does not use it; upflow-feed, the soak
// driver and the tests do, and it shows a capture-process writer the whole
// protocol in one place.
#pragma once

#include <chrono>
#include <cstdint>

#include <upflow/frame_exchange.h>

namespace upflow {

// The points at which the producer stores into the segment, for a test that
// holds it there while upflowd restarts.
enum class ProducerStore {
    kAck,      // producerAck
    kWriting,  // 3 into a slot: its pixels are about to be written
    kFrame,    // a frame's bytes (fill)
    kReady,    // 1 into a slot: a first offer
    kReoffer,  // 1 into a slot again, after a start-up freed it
    kWithdraw, // 1 -> 2 of a frame, or 3 -> 2 of a mark, left behind, on joining
};

struct ProducerHooks {
    // Writes frame `index` into a slot's 480 x 272 bytes (and whatever
    // parameters go with it). Called once per frame: a frame freed by a
    // restart of upflowd is offered again from the bytes already in its slot.
    void (*fill)(uint8_t* slotFrame, int64_t index, void* user) = nullptr;
    // Frame `index` is finished, in order. With one frame in flight `results`
    // are that frame's; with more, a later frame may already have overwritten
    // them.
    void (*done)(const ResultBlock& results, int64_t index, void* user) = nullptr;
    // A start-up of upflowd freed frame `index` before it was finished; it is
    // offered again in `slot`.
    void (*reoffered)(int64_t index, int32_t slot, void* user) = nullptr;
    // Called just before every store into the segment (tests only).
    void (*beforeStore)(ProducerStore point, void* user) = nullptr;
    // Asked between polls; true ends the run.
    bool (*stop)(void* user) = nullptr;
    void* user = nullptr;
};

// One producer's hold on the segment, from joining to leaving.
struct ProducerSession {
    FrameExchange* exchange = nullptr;
    bool joined = false;
    uint8_t generation = 0;  // of the upflowd start-up last seen
    int32_t firstSlot = 0;   // slot of frame 0
    uint32_t countAtDone = 0;  // the progress count when frame `done` is next
    int64_t offered = 0;     // frames 0 .. offered - 1 were put into their slots
    int64_t done = 0;        // frames 0 .. done - 1 are finished
};

struct ProducerRun {
    int64_t restarts = 0;      // start-ups of upflowd seen while producing
    int64_t framesResent = 0;  // offers made again after a start-up freed a slot
    bool oldestTaken = false;  // at a timeout: upflowd was working on the oldest frame
};

enum class ProducerEnd {
    kDone,        // every frame asked for is finished
    kStopped,     // the stop hook said so
    kNoProgress,  // nothing was finished (and no start-up seen) within the timeout
};

// The slot that frame `index` of the session goes to.
int32_t SlotOfFrame(const ProducerSession& session, int64_t index);

// Joins the consumer that runs on (or last ran on) `exchange`: marks the
// producer present, withdraws frames a previous producer left ready, and
// waits until upflowd stands on a slot with nothing in flight. kNoProgress
// when no upflowd of this kind has ever started there, or the one there keeps
// a slot busy, for longer than `timeout`.
ProducerEnd JoinExchange(ProducerSession& session, FrameExchange* exchange, const ProducerHooks& hooks,
                         std::chrono::milliseconds timeout);

// Offers frames session.done .. frameCount - 1 with up to `depth` (1..6) in
// flight and returns when every one is finished. Call again with a larger
// frameCount to go on. `progressTimeout` bounds the wait for any one step.
ProducerEnd ProduceFrames(ProducerSession& session, int64_t frameCount, int32_t depth,
                          const ProducerHooks& hooks, std::chrono::milliseconds progressTimeout,
                          ProducerRun& run);

// Leaves the segment: producerAck back to 0, so that upflowd's next start
// serves a producer that knows nothing of the word as it always did.
void LeaveExchange(ProducerSession& session);

}  // namespace upflow
