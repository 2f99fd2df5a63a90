// The passive side of the frame exchange: follows upflowd's slot hand-backs
// through a read-only mapping and reads each published list whole.
//
// upflowd writes the result block while it holds a slot busy (0) and hands
// the slot back (2) once the block is complete; the next frame it takes
// overwrites the block. The observer therefore reads the block only while
// upflowd holds no slot busy, and checks afterwards that the state bytes did
// not move while it copied (the seqlock pattern, with the state bytes as the
// sequence). A copy that overlapped a change is thrown away and read again,
// or skipped when a newer list has replaced it: a reported list is never a
// mix of two frames.
//
// An upflowd that keeps the progress word (see the contract header) counts
// every frame it finishes there, across its restarts: the observer then takes
// the frame count from the word alone, exactly, and the word (which changes
// with every frame and every start-up) joins the state bytes as the sequence
// around a copy. Lists it could not read are reported as missed frames, never
// as frames of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <upflow/frame_exchange.h>

namespace upflow::tools {

struct ObserverSettings {
    // How often the state bytes are sampled. A frame whose list upflowd
    // replaces sooner than this after finishing it can be missed.
    std::chrono::microseconds poll{1000};
    // The longest copy of the result block that is trusted. Between the two
    // samples of the state bytes around a copy, a whole take-process-hand-back
    // of the next frame would leave the bytes as they were; upflowd cannot do
    // that in this time (a frame costs it at least the full-frame motion mask,
    // some 70 us on a fast x86 core, several times that on the device), and a
    // copy of 324 bytes takes well under a microsecond unless the observer was
    // preempted, in which case it reads again.
    std::chrono::microseconds maxCopyTime{20};
    // upflowd looks at the slot it waits on every UPFLOW_POLL_MICROSECONDS
    // (20 ms), so a ready slot that waited much longer before it became free
    // again was not taken: its producer withdrew the frame (upflow-feed does
    // so while it looks for the slot upflowd waits on, after 70 ms).
    std::chrono::milliseconds longestReadyWait{50};
};

struct ObservedFrame {
    // Frames upflowd finished since the observer started, minus one: 0 for
    // the first hand-back seen. Missed frames are counted too.
    int64_t frame = 0;
    // Frames finished since the last report whose lists were replaced before
    // they could be read whole.
    int64_t missed = 0;
    ResultBlock results{};
    int32_t slot = -1;  // the slot the frame stood in; -1 when not known
};

class ResultObserver {
public:
    using Clock = std::chrono::steady_clock;
    // All eight state bytes: the six slots, then the two restart bytes.
    using SlotStates = std::array<uint8_t, UPFLOW_STATE_BYTES>;

    explicit ResultObserver(const FrameExchange* exchange, ObserverSettings settings = {});

    // Waits for the next finished frame whose list can be read whole. Returns
    // false, without a frame, once `stop` answers true (asked every poll).
    bool Next(ObservedFrame& out, const std::function<bool()>& stop);

    // Copies the frame that stood in `slot` (an ObservedFrame's) if the
    // capture process has not begun to refill it. False when it cannot be
    // had whole.
    // Exact for a capture process that marks a slot it writes (3, see the
    // contract header) beside an upflowd that keeps the progress word: the
    // slot must read free, in the generation the frame was finished in and
    // fewer than six frames later, both before and after the copy. A copy that
    // overlapped a write sees the mark, or what replaced it; one preempted
    // across a whole lap of the ring sees the count moved on by six; one
    // across a start-up (which frees every slot, marks included) sees the new
    // generation. For a capture process that writes while the byte reads
    // free, two copies that agree are the best it can have: a writer held in
    // the middle of a frame for longer than both copies take passes them.
    bool ReadFramePixels(int32_t slot, uint8_t* out) const;

    // Frames counted as finished, and of those, the ones whose lists were lost.
    int64_t finishedFrames() const { return finished_; }
    int64_t missedFrames() const { return missedTotal_; }
    // Restarts of upflowd seen (its start-up writing 2 into the restart bytes).
    int64_t restarts() const { return restarts_; }

private:
    SlotStates Sample() const;
    // Advances the known consumer slot by the hand-backs that took place
    // between two samples; returns their number.
    int64_t CountHandBacks(const SlotStates& before, const SlotStates& after, Clock::time_point at);
    // Remembers since when each slot has been seen ready.
    void NoteReadySlots(const SlotStates& before, const SlotStates& after, Clock::time_point at);
    // Whether the ready `slot` has waited longer than upflowd lets a slot wait.
    bool WaitedTooLong(int32_t slot, Clock::time_point at) const;
    // Copies the result block if the state bytes stay at `expected` around
    // the copy and the copy was quick; false if the copy may be torn.
    bool ReadWhole(const SlotStates& expected, ResultBlock& out) const;
    // Fills `out` with `block` as the list of the last of `handedBack` frames
    // just finished (and of any finished earlier without a list read).
    bool Report(const ResultBlock& block, int64_t handedBack, ObservedFrame& out);
    // The exact path, for a segment whose progress word has a generation:
    // counts the frames finished since the last look from `word` and reads
    // the list if nothing moved around the copy. True when `out` was filled.
    bool NextByProgress(uint32_t word, ObservedFrame& out);

    const FrameExchange* exchange_;
    ObserverSettings settings_;
    SlotStates last_{};
    std::optional<int32_t> consumerSlot_;  // the slot upflowd works on or waits for
    std::array<std::optional<Clock::time_point>, UPFLOW_SLOT_COUNT> readySince_{};
    int64_t finished_ = 0;
    int64_t unread_ = 0;  // finished frames whose list has not been read
    int64_t missedTotal_ = 0;
    int64_t restarts_ = 0;
    std::optional<ResultBlock> lastRead_;  // the last list read whole
    uint32_t lastWord_ = 0;                // the progress word at the last look
    // The last frame counted through the progress word, when its slot and the
    // generation that finished it are known: no start-up came between the
    // look before its count and the look at it.
    struct FinishedAt {
        int32_t slot = -1;
        uint8_t generation = 0;
        uint32_t count = 0;  // the count that included it
    };
    std::optional<FinishedAt> lastFinished_;
};

}  // namespace upflow::tools
