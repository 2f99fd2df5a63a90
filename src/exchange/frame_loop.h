// The consumer's endless loop over the six frame slots.
#pragma once

#include <cstdint>

#include <upflow/frame_exchange.h>

#include "pipeline/pipeline.h"

namespace upflow {

inline constexpr uint32_t kPollMicroseconds = UPFLOW_POLL_MICROSECONDS;
// While it waits, the loop asks whether its segment was removed on every this
// many-th poll of a slot that was not ready: after at most 0.32 s of sleeping,
// a few system calls a second at most, and none while frames keep coming.
inline constexpr int32_t kPollsPerRemovalCheck = 16;

// What runs on one taken frame. The resident process uses ProcessFrame.
using FrameProcessor = void (*)(const uint8_t* frame, PipelineContext& context,
                                ResultBlock* results, uint8_t holdSeconds, uint8_t sensitivity,
                                const ExclusionZone* zones, uint8_t clearMask);

struct LoopControl {
    // Asked before every poll; the loop returns once it answers true. The
    // resident process has none and never returns.
    bool (*stop)(void* user) = nullptr;
    void* user = nullptr;
    FrameProcessor process = nullptr;  // nullptr: ProcessFrame
    // The segment's identifier, watched for removal while the loop waits;
    // -1 watches nothing.
    int segmentId = -1;
    // The consumer lock's set, watched the same way; -1 watches nothing.
    int lockId = -1;
};

enum class LoopEnd {
    kStopped,         // LoopControl::stop said so
    kSegmentRemoved,  // the watched segment was marked for removal
    kLockRemoved,     // the watched lock set was removed
};

// Starts a new generation (the interim word, producerAck read, the serving
// word, then every state byte free),
// then serves the slots strictly in turn from slot 0, or from where the last
// consumer stopped when a producer that follows the progress word is attached:
// a slot whose byte is 1 is taken (0), processed with the parameter bytes as
// they stand when it is taken, counted in the progress word and given back
// (2); any other value is polled
// again after kPollMicroseconds. Returns only when told to stop or when the
// watched segment has been removed.
LoopEnd RunFrameLoop(PipelineContext& context, FrameExchange* exchange,
                     const LoopControl& control = {});

}  // namespace upflow
