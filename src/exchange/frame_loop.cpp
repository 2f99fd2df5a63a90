#include "exchange/frame_loop.h"

#include <unistd.h>

#include "exchange/exchange_segment.h"
#include "pipeline/frame_driver.h"

namespace upflow {

namespace {

void ProcessWholeFrame(const uint8_t* frame, PipelineContext& context, ResultBlock* results,
                       uint8_t holdSeconds, uint8_t sensitivity, const ExclusionZone* zones,
                       uint8_t clearMask) {
    ProcessFrame(frame, context, results, holdSeconds, sensitivity, zones, clearMask);
}

uint8_t ReadParameterByte(const uint8_t& byte) {
    // Written by the producer at any time; one relaxed load gives the value as
    // it stands at the moment the slot is taken.
    return __atomic_load_n(&byte, __ATOMIC_RELAXED);
}

}  // namespace

LoopEnd RunFrameLoop(PipelineContext& context, FrameExchange* exchange, const LoopControl& control) {
    const FrameProcessor process = control.process != nullptr ? control.process : ProcessWholeFrame;
    int32_t slot = BeginConsumerGeneration(exchange);
    Progress progress = LoadProgress(exchange);
    int32_t idlePolls = 0;
    while (control.stop == nullptr || !control.stop(control.user)) {
        if (LoadSlotState(exchange, slot) != kSlotReady) {
            // A removed segment stays mapped, but the producer's next start
            // gets a new one under the key: waiting here would be for ever.
            // Idle polls are counted across frames, so a slow producer does
            // not keep the check from ever coming round.
            if ((control.segmentId != -1 || control.lockId != -1) && ++idlePolls >= kPollsPerRemovalCheck) {
                idlePolls = 0;
                if (control.segmentId != -1 && SegmentRemoved(control.segmentId)) {
                    return LoopEnd::kSegmentRemoved;
                }
                // Without its lock, nothing keeps a second upflowd off this
                // segment: leave it to the supervisor's next start.
                if (control.lockId != -1 && LockRemoved(control.lockId)) {
                    return LoopEnd::kLockRemoved;
                }
            }
            // Never skip ahead: frames are served strictly in slot order.
            usleep(kPollMicroseconds);
            continue;
        }
        if (!TakeSlot(exchange, slot)) {
            continue;  // withdrawn by the producer between the two reads
        }
        const uint8_t holdSeconds = ReadParameterByte(exchange->holdSeconds);
        const uint8_t sensitivity = ReadParameterByte(exchange->sensitivity);
        const uint8_t clearMask = ReadParameterByte(exchange->clearMask);
        process(exchange->frames[slot], context, &exchange->resultBlock, holdSeconds, sensitivity,
                exchange->zones, clearMask);
        const int32_t finished = slot;
        slot = slot + 1 < kSlotCount ? slot + 1 : 0;
        // The count before the slot byte: a producer that reads the 2 (and
        // so the results, complete before either store) then reads a count
        // that includes this frame, and a kill between the two stores loses
        // nothing the producer would not see counted.
        progress.slot = slot;
        progress.count = (progress.count + 1) & kProgressCountMask;
        StoreProgressWord(exchange, PackProgress(progress));
        StoreSlotState(exchange, finished, kSlotFree);
    }
    return LoopEnd::kStopped;
}

}  // namespace upflow
