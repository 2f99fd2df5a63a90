#include "watch/result_observer.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <vector>

#include "exchange/exchange_segment.h"

namespace upflow::tools {
namespace {

int32_t NextSlot(int32_t slot) { return (slot + 1) % UPFLOW_SLOT_COUNT; }

// A hand-back seen between two samples: the slot was busy and is not any
// more (2, or already 1 again if the producer refilled it at once), or it was
// ready and is free, upflowd having taken and finished it between the
// samples. The latter is also what a producer that withdraws a frame leaves;
// only the slot upflowd is known to wait on is read this way.
bool HandedBack(uint8_t before, uint8_t after) {
    return (before == kSlotBusy && after != kSlotBusy) || (before == kSlotReady && after == kSlotFree);
}

static_assert(sizeof(ResultBlock) % sizeof(uint32_t) == 0);
using ResultWords = uint32_t[sizeof(ResultBlock) / sizeof(uint32_t)];

// The result block, word by word with relaxed atomic loads: upflowd may be
// writing it at this moment (the caller's check afterwards throws such a copy
// away). The mapping is read-only; a load never writes. The copy's loads
// complete before the caller reads the state bytes again.
void LoadResultWords(const FrameExchange* exchange, ResultWords& words) {
    auto* shared = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(&exchange->resultBlock));
    for (size_t i = 0; i < std::size(words); ++i) {
        words[i] = std::atomic_ref<uint32_t>(shared[i]).load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
}

}  // namespace

ResultObserver::ResultObserver(const FrameExchange* exchange, ObserverSettings settings)
    : exchange_(exchange), settings_(settings) {
    lastWord_ = LoadProgressWord(exchange_);
    last_ = Sample();
    // The list standing now is not a new frame's. Taken here rather than at
    // the first look for frames: a frame that goes through before that look
    // would otherwise be taken for the standing list and never reported.
    constexpr int kAttempts = 8;
    bool busy = false;
    for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
        busy = busy || last_[static_cast<size_t>(k)] == kSlotBusy;
    }
    ResultBlock block{};
    for (int attempt = 0; attempt < kAttempts && !busy; ++attempt) {
        if (ReadWhole(last_, block)) {
            lastRead_ = block;
            break;
        }
    }
}

ResultObserver::SlotStates ResultObserver::Sample() const {
    // The six bytes are read one after another, and upflowd may move on in
    // between: it can show busy in slot k when read, hand k back and take
    // k + 1 before that is read. upflowd holds one slot busy at a time, so a
    // sample with two busy slots is such a mixed sample; read again. (Two
    // busy slots that stay so are left by an upflowd that died in a frame.)
    constexpr int kAttempts = 8;
    SlotStates states{};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int32_t busy = 0;
        for (int32_t k = 0; k < UPFLOW_STATE_BYTES; ++k) {
            states[static_cast<size_t>(k)] = LoadSlotState(exchange_, k);
            busy += k < UPFLOW_SLOT_COUNT && states[static_cast<size_t>(k)] == kSlotBusy ? 1 : 0;
        }
        if (busy <= 1) {
            break;
        }
    }
    return states;
}

void ResultObserver::NoteReadySlots(const SlotStates& before, const SlotStates& after, Clock::time_point at) {
    for (int32_t q = 0; q < UPFLOW_SLOT_COUNT; ++q) {
        if (after[q] != kSlotReady) {
            readySince_[q].reset();
        } else if (before[q] != kSlotReady || !readySince_[q]) {
            readySince_[q] = at;
        }
    }
}

bool ResultObserver::WaitedTooLong(int32_t slot, Clock::time_point at) const {
    return readySince_[slot] && at - *readySince_[slot] > settings_.longestReadyWait;
}

int64_t ResultObserver::CountHandBacks(const SlotStates& before, const SlotStates& after,
                                       Clock::time_point at) {
    // A starting upflowd writes 2 into every state byte, byte 6 first and
    // byte 7 last, and then waits on slot 0. When a capture process has marked
    // those two bytes, their turning 2 tells the restart: the slots it freed
    // were not handed back, and upflowd starts again at slot 0.
    const bool restarting = (before[UPFLOW_RESTART_BYTE] != kSlotFree && after[UPFLOW_RESTART_BYTE] == kSlotFree) ||
                            (before[UPFLOW_STARTED_BYTE] != kSlotFree && after[UPFLOW_STARTED_BYTE] == kSlotFree);
    if (restarting) {
        ++restarts_;
        consumerSlot_ = after[UPFLOW_STARTED_BYTE] == kSlotFree ? std::optional<int32_t>(0) : std::nullopt;
        NoteReadySlots(before, after, at);
        return 0;
    }
    int64_t count = 0;
    if (!consumerSlot_) {
        // Not yet known where upflowd is: only upflowd ever writes 0, so a busy
        // slot or one that stopped being busy tells it; failing that, a ready
        // slot that became free.
        for (int32_t q = 0; q < UPFLOW_SLOT_COUNT && !consumerSlot_; ++q) {
            if (before[q] == kSlotBusy && after[q] != kSlotBusy) {
                consumerSlot_ = NextSlot(q);
                count = 1;
            }
        }
        for (int32_t q = 0; q < UPFLOW_SLOT_COUNT && !consumerSlot_; ++q) {
            if (after[q] == kSlotBusy) {
                consumerSlot_ = q;
            }
        }
        for (int32_t q = 0; q < UPFLOW_SLOT_COUNT && !consumerSlot_; ++q) {
            if (before[q] == kSlotReady && after[q] == kSlotFree && !WaitedTooLong(q, at)) {
                consumerSlot_ = NextSlot(q);
                count = 1;
            }
        }
        // Found or not, nothing more can be told from this pair of samples.
        NoteReadySlots(before, after, at);
        return count;
    }
    // `passed` slots were finished in this interval already; the scan ahead
    // stops short of them, or it would count one twice.
    int32_t slot = *consumerSlot_;
    int32_t passed = 0;
    while (passed < UPFLOW_SLOT_COUNT) {
        if (HandedBack(before[slot], after[slot])) {
            ++count;
            ++passed;
            slot = NextSlot(slot);
            continue;
        }
        // Nothing at the slot upflowd was on: it may have gone through it
        // entirely between two looks (made ready, taken and handed back). As
        // upflowd serves the slots strictly in turn, a slot further on that is
        // busy, or was handed back, means it finished every slot before it;
        // only whole laps missed stay unknown. A ready slot further on that
        // became free after waiting longer than upflowd ever lets a ready slot
        // wait is a frame its producer withdrew, not one upflowd took.
        for (int32_t ahead = 1; ahead < UPFLOW_SLOT_COUNT - passed; ++ahead) {
            const int32_t q = (slot + ahead) % UPFLOW_SLOT_COUNT;
            if (after[q] == kSlotBusy && before[q] != kSlotBusy) {
                count += ahead;
                slot = q;
                break;
            }
            if (HandedBack(before[q], after[q]) && !(before[q] == kSlotReady && WaitedTooLong(q, at))) {
                count += ahead + 1;
                slot = NextSlot(q);
                break;
            }
        }
        break;
    }
    consumerSlot_ = slot;
    NoteReadySlots(before, after, at);
    return count;
}

bool ResultObserver::ReadWhole(const SlotStates& expected, ResultBlock& out) const {
    const Clock::time_point start = Clock::now();
    if (Sample() != expected) {
        return false;
    }
    ResultWords words;
    LoadResultWords(exchange_, words);
    if (Sample() != expected || Clock::now() - start > settings_.maxCopyTime) {
        return false;
    }
    std::memcpy(&out, words, sizeof(out));
    return true;
}

bool ResultObserver::ReadFramePixels(int32_t slot, uint8_t* out) const {
    if (slot < 0 || slot >= UPFLOW_SLOT_COUNT || LoadSlotState(exchange_, slot) != kSlotFree) {
        return false;
    }
    // The word after the state byte: a start-up stores its word before it
    // frees the slots, so a byte freed by it comes with the new generation.
    const bool exact = lastFinished_ && lastFinished_->slot == slot;
    const FinishedAt finished = exact ? *lastFinished_ : FinishedAt{};
    const auto sameFrame = [&](uint32_t word) {
        const Progress now = UnpackProgress(word);
        return now.generation == finished.generation &&
               CountsBetween(finished.count, now.count) < static_cast<uint32_t>(UPFLOW_SLOT_COUNT);
    };
    if (exact && !sameFrame(LoadProgressWord(exchange_))) {
        return false;
    }
    // A producer writes a slot's frame while its byte still reads free and
    // marks it ready after; two copies that agree, with the byte free before
    // and after, are one frame (a refill in progress would change bytes
    // between the copies).
    static_assert(UPFLOW_FRAME_BYTES % sizeof(uint32_t) == 0);
    constexpr size_t kWords = UPFLOW_FRAME_BYTES / sizeof(uint32_t);
    auto* shared = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(exchange_->frames[slot]));
    std::vector<uint32_t> first(kWords), second(kWords);
    for (std::vector<uint32_t>* copy : {&first, &second}) {
        for (size_t i = 0; i < kWords; ++i) {
            (*copy)[i] = std::atomic_ref<uint32_t>(shared[i]).load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    // After the copies' fence: a pixel stored after a writer's mark, if
    // any was read, brings the mark (or a later state) into this load, and a
    // 2 stored by upflowd after its count brings the count.
    if (LoadSlotState(exchange_, slot) != kSlotFree || first != second) {
        return false;
    }
    if (exact && !sameFrame(LoadProgressWord(exchange_))) {
        return false;
    }
    std::memcpy(out, first.data(), UPFLOW_FRAME_BYTES);
    return true;
}

bool ResultObserver::Report(const ResultBlock& block, int64_t handedBack, ObservedFrame& out) {
    finished_ += handedBack;
    out.results = block;
    out.frame = finished_ - 1;
    out.missed = unread_ + handedBack - 1;
    out.slot = consumerSlot_ ? (*consumerSlot_ + UPFLOW_SLOT_COUNT - 1) % UPFLOW_SLOT_COUNT : -1;
    if (lastWord_ != 0 && UnpackProgress(lastWord_).generation != 0) {
        // Counted through the word: the slot is known only when no start-up
        // came between the frame's finish and the look that counted it.
        out.slot = lastFinished_ ? lastFinished_->slot : -1;
    }
    missedTotal_ += out.missed;
    unread_ = 0;
    lastRead_ = block;
    return true;
}

bool ResultObserver::NextByProgress(uint32_t word, ObservedFrame& out) {
    const Progress now = UnpackProgress(word);
    const Progress before = UnpackProgress(lastWord_);
    if (before.generation != 0 && now.generation != before.generation) {
        ++restarts_;
    }
    // The count goes on across restarts: what it moved by is exactly the
    // frames finished since the last look, whatever happened in between.
    const int64_t handedBack = int64_t{CountsBetween(before.count, now.count)};
    if (handedBack > 0) {
        // Within one generation the word changes only as frames finish, and
        // names the slot after the last one.
        if (before.generation == now.generation && now.slot < UPFLOW_SLOT_COUNT) {
            lastFinished_ = FinishedAt{(now.slot + UPFLOW_SLOT_COUNT - 1) % UPFLOW_SLOT_COUNT, now.generation,
                                       now.count};
        } else {
            lastFinished_.reset();
        }
    } else if (lastFinished_ && now.generation != lastFinished_->generation) {
        lastFinished_.reset();  // a start-up freed every slot since
    }
    lastWord_ = word;
    finished_ += handedBack;
    unread_ += handedBack;
    consumerSlot_ = now.slot;
    if (unread_ == 0) {
        return false;
    }
    const SlotStates states = Sample();
    for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
        if (states[static_cast<size_t>(k)] == kSlotBusy) {
            // upflowd is rewriting the list: the ones not yet read are lost
            // and count as missed with the next list read.
            return false;
        }
    }
    ResultWords words;
    LoadResultWords(exchange_, words);
    // A frame taken during the copy shows as a busy slot or, once finished,
    // as another count; a start-up as another generation.
    if (LoadProgressWord(exchange_) != word || Sample() != states) {
        return false;
    }
    ResultBlock block{};
    std::memcpy(&block, words, sizeof(block));
    last_ = states;
    return Report(block, 0, out);
}

bool ResultObserver::Next(ObservedFrame& out, const std::function<bool()>& stop) {
    constexpr int kReadsPerPoll = 4;
    ResultBlock block{};
    while (!(stop && stop())) {
        const uint32_t word = LoadProgressWord(exchange_);
        const uint8_t generation = UnpackProgress(word).generation;
        if (generation != 0) {
            // An even generation is a start-up under way: nothing is finished
            // until its serving word follows, and the look after that counts
            // it as one restart.
            if (IsServingGeneration(generation) && NextByProgress(word, out)) {
                return true;
            }
            const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.poll);
            timespec request{static_cast<time_t>(pause.count() / 1'000'000'000),
                             static_cast<long>(pause.count() % 1'000'000'000)};
            nanosleep(&request, nullptr);
            continue;
        }
        SlotStates now = Sample();
        for (int read = 0; read < kReadsPerPoll; ++read) {
            const int64_t handedBack = CountHandBacks(last_, now, Clock::now());
            last_ = now;
            // While upflowd holds a slot busy it is rewriting the block: the
            // list of the frame before is gone (or going), wait for the next.
            bool busy = false;
            for (int32_t k = 0; k < UPFLOW_SLOT_COUNT; ++k) {
                busy = busy || now[static_cast<size_t>(k)] == kSlotBusy;
            }
            if (busy) {
                finished_ += handedBack;
                unread_ += handedBack;
                break;
            }
            if (!ReadWhole(now, block)) {
                finished_ += handedBack;
                unread_ += handedBack;
                now = Sample();  // something moved during the copy: count again, then retry
                continue;
            }
            if (handedBack + unread_ > 0) {
                return Report(block, handedBack, out);
            }
            // No hand-back seen, but a frame can have gone through between two
            // looks (made ready, taken and handed back in the meantime); if its
            // list differs from the last one read, it shows. One frame is
            // counted; more may have passed unseen.
            if (!lastRead_) {
                lastRead_ = block;  // the list standing when the observer began
            } else if (std::memcmp(&*lastRead_, &block, sizeof(block)) != 0) {
                if (consumerSlot_) {
                    consumerSlot_ = NextSlot(*consumerSlot_);
                }
                return Report(block, 1, out);
            }
            break;
        }
        const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.poll);
        timespec request{static_cast<time_t>(pause.count() / 1'000'000'000),
                         static_cast<long>(pause.count() % 1'000'000'000)};
        nanosleep(&request, nullptr);
    }
    return false;
}

}  // namespace upflow::tools
