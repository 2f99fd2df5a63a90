// An exhaustive search over the restart protocol of the frame exchange: a
// producer (src/exchange/frame_producer.cpp) and a consumer (the start-up and
// the loop of src/exchange/frame_loop.cpp) that may be killed at any step and
// started anew. The producer runs two sessions one after the other: the first
// leaves (producerAck back to 0) or dies at any step (leaving whatever it had
// in the slots), and a second one joins. The search starts from every state a
// used segment can be in: a word of any generation (never served, serving,
// a start-up cut short, and round the wrap) and any slot; an upflowd starting, waiting on that slot, or
// busy there on a frame of an earlier producer; that earlier producer left
// (producerAck 0) or attached (a dead one's acknowledgement still set); a
// frame it left ready, a writing mark it left, or a slot an upflowd left busy.
//
// Every access to a shared field is one atomic step; a failed poll changes
// nothing and so is no step. Sequential consistency stands for the orders of
// the real code: acquire loads and release stores of the slot bytes, and the
// sequentially consistent accesses to the word and producerAck that the
// start-up and the join make (each stores, then reads the other's field).
//
// Checked in every reachable state: while a producer is joined, the frame
// upflowd finishes is the one that producer counts on next; a producer counts
// no frame finished that upflowd did not finish; no frame's bytes are
// rewritten while upflowd works on it, and upflowd never takes a frame half
// written; a slot in the middle of a write never reads free in the generation
// a reader of the pixels trusts it in; and from every state the second
// producer can still end with every frame finished without a further kill or
// death (no deadlock, no livelock).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace upflow {
namespace {

constexpr int kSlots = 6;
constexpr int8_t kNoFrame = -1;
constexpr int8_t kForeign = -2;      // a frame of a producer from before the search
constexpr int8_t kHalfWritten = -3;  // a slot's frame, part old, part new

struct Config {
    int frames = 8;  // of the second session; the first has up to `depth` + 1
    int firstFrames = 2;
    int depth = 6;
    int restarts = 2;
    int deaths = 1;       // of the first producer session
    bool usedStarts = true;  // start from every used-segment state, not only a fresh one
    // Today's start-up: the word read, producerAck read, the new word stored.
    // The mended one first stores an interim word of an even generation that
    // keeps the slot and the count (no producer joins on it), then reads
    // producerAck, then stores the word of the odd generation after it.
    bool startWithoutInterim = false;
    // Mutants that the search must catch, to show it can fail.
    bool freeBeforeCount = false;  // upflowd frees the slot before it counts the frame
    bool restartAtZero = false;    // a restarted upflowd always goes back to slot 0
    bool reofferWithoutCount = false;  // the producer re-offers a free slot without reading the count
    bool writeUnmarked = false;    // the producer writes a frame without storing 3 first
    bool joinWithoutReread = false;    // the join trusts the word read once
    bool joinWithoutBusyCheck = false; // the join does not wait while upflowd is busy on the word's slot
};

// Consumer program counter.
enum : uint8_t { kCStartReadWord, kCStartInterim, kCStartReadAck, kCStartStoreWord, kCReset0,
                 kCWait = kCReset0 + kSlots, kCBusy, kCFinishSecond };
// Producer program counter.
enum : uint8_t { kPStoreAck, kPWithdraw0, kPJoinReadWord = kPWithdraw0 + kSlots, kPJoinBusy, kPJoinReady0,
                 kPJoinReread = kPJoinReady0 + kSlots, kPReadWord, kPOfferLoad, kPMark, kPFill, kPFillRest,
                 kPReady, kPScanLoad, kPScanWord, kPReoffer, kPLeave, kPEnd };

struct State {
    uint8_t slot[kSlots];
    int8_t frame[kSlots];     // whose bytes stand in the slot: session * 16 + index, or one of the above
    uint8_t doneGen[kSlots];  // per slot, the generation that finished its last frame
    uint8_t wordGen, wordSlot, wordCount, ack;
    // consumer
    uint8_t cpc, ck, cOldGen, cOldSlot, cOldCount, cAck;
    int8_t cTaken;
    uint8_t restartsUsed;
    uint8_t finished;  // frames of the producer's current session that upflowd finished
    // producer
    uint8_t ppc, pSession, pDone, pOffered, pCountAtDone, pFirstSlot, pIndex, pJoinGen, pJoinSlot, pJoinCount;
    // The generation that finished the frame before the one being written
    // into its slot: the one a reader that saw that finish trusts the slot in.
    uint8_t pMarkGen;
    uint8_t deathsUsed;
    uint8_t pad;

    bool operator==(const State& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(State) == 44, "no padding the hash would read");

struct StateHash {
    size_t operator()(const State& s) const {
        uint64_t h = 1469598103934665603ull;
        const auto* b = reinterpret_cast<const uint8_t*>(&s);
        for (size_t i = 0; i < sizeof s; ++i) {
            h = (h ^ b[i]) * 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }
};

// The states found so far, each stored once in `states`; an open-addressing
// table of their numbers finds a state again (a map of whole states would
// take twice the memory of the states themselves).
class StateIndex {
public:
    explicit StateIndex(std::vector<State>& states) : states_(&states), table_(1u << 16, kEmpty) {}
    // The state's number, and whether it is new (then appended).
    std::pair<uint32_t, bool> Insert(const State& s) {
        if ((states_->size() + 1) * 10 > table_.size() * 7) {
            Grow();
        }
        const size_t mask = table_.size() - 1;
        for (size_t i = StateHash{}(s) & mask;; i = (i + 1) & mask) {
            if (table_[i] == kEmpty) {
                table_[i] = static_cast<uint32_t>(states_->size());
                states_->push_back(s);
                return {table_[i], true};
            }
            if ((*states_)[table_[i]] == s) {
                return {table_[i], false};
            }
        }
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    void Grow() {
        std::vector<uint32_t> bigger(table_.size() * 2, kEmpty);
        const size_t mask = bigger.size() - 1;
        for (uint32_t n : table_) {
            if (n == kEmpty) {
                continue;
            }
            size_t i = StateHash{}((*states_)[n]) & mask;
            while (bigger[i] != kEmpty) {
                i = (i + 1) & mask;
            }
            bigger[i] = n;
        }
        table_.swap(bigger);
    }
    std::vector<State>* states_;
    std::vector<uint32_t> table_;
};

struct Step {
    State next;
    bool fault = false;  // a kill of upflowd or a death of the producer
};

// Generations run 1..254 and round again: odd while upflowd serves, even
// while it starts (the interim word), 0 in a segment never served.
uint8_t NextGeneration(uint8_t generation) { return generation >= 254 ? 1 : static_cast<uint8_t>(generation + 1); }
uint8_t InterimGeneration(uint8_t old) {
    const uint8_t next = NextGeneration(old);
    return next % 2 == 0 ? next : NextGeneration(next);
}

class Model {
public:
    explicit Model(const Config& c) : c_(c) {}

    State Fresh() const {
        State s;
        std::memset(&s, 0, sizeof s);
        for (int k = 0; k < kSlots; ++k) {
            s.frame[k] = kNoFrame;
            s.slot[k] = 0;  // a new segment is all zeros
        }
        s.cpc = kCStartReadWord;
        s.cTaken = kNoFrame;
        s.ppc = kPStoreAck;
        return s;
    }

    std::vector<State> Starts() const {
        std::vector<State> starts{Fresh()};
        if (!c_.usedStarts) {
            return starts;
        }
        enum Consumer { kStarting, kWaiting, kBusyOnForeign };
        enum Left { kNothing, kReadyFrame, kWritingMark, kBusySlot };
        // 2 and 254: start-ups cut short between their two stores of the word
        // (254 rounds to 1); 253 serves and rounds after the next start-up.
        for (uint8_t gen : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{253}, uint8_t{254}}) {
            for (uint8_t slot = 0; slot < kSlots; ++slot) {
                for (Consumer consumer : {kStarting, kWaiting, kBusyOnForeign}) {
                    // No loop runs on an even generation.
                    if (gen % 2 == 0 && consumer != kStarting) {
                        continue;
                    }
                    for (Left left : {kNothing, kReadyFrame, kWritingMark, kBusySlot}) {
                        if ((left == kBusySlot) != (consumer == kBusyOnForeign) && consumer != kStarting) {
                            continue;
                        }
                        for (uint8_t ack : {uint8_t{0}, uint8_t{1}}) {
                            State s = Fresh();
                            for (int k = 0; k < kSlots; ++k) {
                                s.slot[k] = 2;
                            }
                            s.wordGen = gen;
                            s.wordSlot = slot;
                            s.wordCount = 0;
                            s.ack = ack;
                            const int at = left == kWritingMark ? (slot + 1) % kSlots : slot;
                            if (left == kReadyFrame) {
                                s.slot[at] = 1;
                                s.frame[at] = kForeign;
                            } else if (left == kWritingMark) {
                                s.slot[at] = 3;
                                s.frame[at] = kHalfWritten;
                            } else if (left == kBusySlot) {
                                s.slot[at] = 0;
                                s.frame[at] = kForeign;
                            }
                            if (consumer == kWaiting) {
                                s.cpc = kCWait;
                                s.ck = slot;
                            } else if (consumer == kBusyOnForeign) {
                                s.cpc = kCBusy;
                                s.ck = slot;
                                s.cTaken = kForeign;
                            }
                            starts.push_back(s);
                        }
                    }
                }
            }
        }
        return starts;
    }

    bool ProducerEnded(const State& s) const { return s.ppc == kPEnd; }

    // Successors of `s`; `violation` is set when a step breaks a property.
    void Successors(const State& s, std::vector<Step>& out, std::string& violation) const {
        out.clear();
        // A reader of the pixels trusts a slot that reads 2 in the generation
        // it saw the slot's last frame finished in: in the middle of a write,
        // the slot reads 3, or a start-up has stored a new generation since.
        if (s.ppc == kPFillRest && violation.empty()) {
            const int k = SlotOf(s, s.pOffered);
            if (s.pMarkGen != 0 && s.slot[k] == 2 && s.wordGen == s.pMarkGen) {
                violation = "slot " + std::to_string(k) + " reads free in the middle of a write, generation " +
                            std::to_string(s.wordGen) + " unchanged";
            }
        }
        ConsumerStep(s, out, violation);
        ProducerStep(s, out, violation);
        if (s.restartsUsed < c_.restarts) {
            Step kill{s, true};
            kill.next.cpc = kCStartReadWord;
            kill.next.cTaken = kNoFrame;
            kill.next.restartsUsed += 1;
            out.push_back(kill);
        }
        if (s.pSession == 0 && s.deathsUsed < c_.deaths) {
            // The producer dies: its acknowledgement stays, its slots stay as
            // they are, and a second one starts.
            Step death{s, true};
            NewSession(death.next);
            death.next.deathsUsed += 1;
            out.push_back(death);
        }
    }

private:
    int Frames(const State& s) const { return s.pSession == 0 ? c_.firstFrames : c_.frames; }
    int SlotOf(const State& s, int index) const { return (s.pFirstSlot + index) % kSlots; }
    int FinishedBy(const State& s, uint8_t count) const {
        return s.pDone + static_cast<uint8_t>(count - s.pCountAtDone);
    }
    static bool Joined(const State& s) { return s.ppc >= kPReadWord && s.ppc <= kPReoffer; }
    static int8_t Tag(const State& s, int index) { return static_cast<int8_t>(s.pSession * 16 + index); }

    static void NewSession(State& n) {
        n.pSession = 1;
        n.ppc = kPStoreAck;
        n.pDone = n.pOffered = n.pCountAtDone = n.pFirstSlot = n.pIndex = 0;
        n.pJoinGen = n.pJoinSlot = n.pJoinCount = n.pMarkGen = 0;
        n.finished = 0;
    }

    void ConsumerStep(const State& s, std::vector<Step>& out, std::string& violation) const {
        State n = s;
        switch (s.cpc) {
        case kCStartReadWord:
            n.cOldGen = s.wordGen;
            n.cOldSlot = s.wordSlot;
            n.cOldCount = s.wordCount;
            n.cpc = c_.startWithoutInterim ? kCStartReadAck : kCStartInterim;
            break;
        case kCStartInterim:
            n.wordGen = InterimGeneration(s.cOldGen);
            n.wordSlot = s.cOldSlot;
            n.wordCount = s.cOldCount;
            n.cpc = kCStartReadAck;
            break;
        case kCStartReadAck:
            n.cAck = s.ack;
            n.cpc = kCStartStoreWord;
            break;
        case kCStartStoreWord: {
            const bool goOn = c_.startWithoutInterim ? s.cAck != 0 && s.cOldGen != 0 : s.cAck != 0;
            n.wordGen = c_.startWithoutInterim ? NextGeneration(s.cOldGen) : NextGeneration(InterimGeneration(s.cOldGen));
            n.wordSlot = !c_.restartAtZero && goOn ? s.cOldSlot : 0;
            n.wordCount = s.cOldCount;
            n.ck = n.wordSlot;
            n.cpc = kCReset0;
            break;
        }
        case kCWait:
            if (s.slot[s.ck] != 1) {
                return;  // polls until the producer stores 1: no state change
            }
            if (s.frame[s.ck] == kHalfWritten && violation.empty()) {
                violation = "upflowd took slot " + std::to_string(s.ck) + " in the middle of its write";
            }
            n.slot[s.ck] = 0;
            n.cTaken = s.frame[s.ck];
            n.cpc = kCBusy;
            break;
        case kCBusy:
            if (c_.freeBeforeCount) {
                n.slot[s.ck] = 2;
                n.cpc = kCFinishSecond;
                break;
            }
            Finish(n, violation);
            n.cpc = kCFinishSecond;
            break;
        case kCFinishSecond:
            if (c_.freeBeforeCount) {
                Finish(n, violation);
            } else {
                n.slot[s.ck] = 2;
            }
            n.ck = static_cast<uint8_t>((s.ck + 1) % kSlots);
            n.cTaken = kNoFrame;
            n.cpc = kCWait;
            break;
        default:  // the start-up frees the slots one by one
            n.slot[s.cpc - kCReset0] = 2;
            n.cpc = static_cast<uint8_t>(s.cpc + 1);
            break;
        }
        out.push_back({n, false});
    }

    // The store of the word with the count + 1: the frame is finished.
    void Finish(State& n, std::string& violation) const {
        if (Joined(n) && violation.empty()) {
            const int due = FinishedBy(n, n.wordCount);
            if (n.cTaken != Tag(n, due)) {
                violation = "upflowd finished " + std::to_string(n.cTaken) + " where frame " +
                            std::to_string(due) + " of session " + std::to_string(n.pSession) + " was due";
            }
        }
        if (n.cTaken >= 0 && n.cTaken / 16 == n.pSession) {
            n.finished += 1;
        }
        n.doneGen[n.ck] = n.wordGen;
        n.wordCount += 1;
        n.wordSlot = static_cast<uint8_t>((n.ck + 1) % kSlots);
    }

    void ProducerStep(const State& s, std::vector<Step>& out, std::string& violation) const {
        State n = s;
        const int p = s.ppc;
        if (p == kPEnd) {
            return;
        }
        if (p == kPStoreAck) {
            n.ack = 1;
            n.ppc = kPWithdraw0;
        } else if (p >= kPWithdraw0 && p < kPWithdraw0 + kSlots) {
            const int k = p - kPWithdraw0;
            if (s.slot[k] == 1 || s.slot[k] == 3) {
                n.slot[k] = 2;
            }
            n.ppc = static_cast<uint8_t>(p + 1);
        } else if (p == kPJoinReadWord) {
            n.pJoinGen = s.wordGen;
            n.pJoinSlot = s.wordSlot;
            n.pJoinCount = s.wordCount;
            const bool serving = c_.startWithoutInterim ? s.wordGen != 0 : s.wordGen % 2 == 1;
            n.ppc = !serving ? uint8_t{kPWithdraw0} : c_.joinWithoutBusyCheck ? uint8_t{kPJoinReady0}
                                                                              : uint8_t{kPJoinBusy};
        } else if (p == kPJoinBusy) {
            n.ppc = s.slot[s.pJoinSlot] != 0 ? kPJoinReady0 : kPWithdraw0;
        } else if (p >= kPJoinReady0 && p < kPJoinReady0 + kSlots) {
            const int k = p - kPJoinReady0;
            n.ppc = s.slot[k] == 1 || s.slot[k] == 3 ? uint8_t{kPWithdraw0} : static_cast<uint8_t>(p + 1);
        } else if (p == kPJoinReread) {
            if (c_.joinWithoutReread ||
                (s.wordGen == s.pJoinGen && s.wordSlot == s.pJoinSlot && s.wordCount == s.pJoinCount)) {
                n.pFirstSlot = s.pJoinSlot;
                n.pCountAtDone = s.pJoinCount;
                n.ppc = kPReadWord;
            } else {
                n.ppc = kPWithdraw0;
            }
            n.pJoinGen = n.pJoinSlot = n.pJoinCount = 0;
        } else if (p == kPReadWord) {
            const int finished = FinishedBy(s, s.wordCount);
            while (n.pDone < finished && n.pDone < n.pOffered) {
                n.pDone += 1;
                n.pCountAtDone += 1;
            }
            if (n.pDone > s.finished && violation.empty()) {
                violation = "the producer counts " + std::to_string(n.pDone) + " frames of session " +
                            std::to_string(s.pSession) + " finished where upflowd finished " +
                            std::to_string(s.finished);
            }
            n.ppc = n.pDone == Frames(s) ? (s.pSession == 0 ? kPLeave : kPEnd) : kPOfferLoad;
        } else if (p == kPOfferLoad) {
            if (s.pOffered < Frames(s) && s.pOffered < s.pDone + c_.depth && s.slot[SlotOf(s, s.pOffered)] == 2) {
                n.ppc = kPMark;
            } else {
                n.pIndex = s.pDone;
                n.ppc = kPScanLoad;
            }
        } else if (p == kPMark) {
            if (!c_.writeUnmarked) {
                n.slot[SlotOf(s, s.pOffered)] = 3;
            }
            n.pMarkGen = s.doneGen[SlotOf(s, s.pOffered)];
            n.ppc = kPFill;
        } else if (p == kPFill) {
            // The first half of the pixels: the slot holds no whole frame
            // until the rest is written.
            const int k = SlotOf(s, s.pOffered);
            if (s.cpc == kCBusy && s.ck == k && violation.empty()) {
                violation = "frame " + std::to_string(s.pOffered) + " written over slot " + std::to_string(k) +
                            " while upflowd works on it";
            }
            n.frame[k] = kHalfWritten;
            n.ppc = kPFillRest;
        } else if (p == kPFillRest) {
            n.frame[SlotOf(s, s.pOffered)] = Tag(s, s.pOffered);
            n.pMarkGen = 0;
            n.ppc = kPReady;
        } else if (p == kPReady) {
            n.slot[SlotOf(s, s.pOffered)] = 1;
            n.pOffered += 1;
            n.ppc = kPOfferLoad;
        } else if (p == kPScanLoad) {
            if (s.pIndex >= s.pOffered) {
                n.ppc = kPReadWord;
            } else if (s.slot[SlotOf(s, s.pIndex)] == 2) {
                n.ppc = c_.reofferWithoutCount ? kPReoffer : kPScanWord;
            } else {
                n.pIndex += 1;
            }
        } else if (p == kPScanWord) {
            n.ppc = FinishedBy(s, s.wordCount) > s.pIndex ? kPReadWord : kPReoffer;
        } else if (p == kPReoffer) {
            n.slot[SlotOf(s, s.pIndex)] = 1;
            n.pIndex += 1;
            n.ppc = kPScanLoad;
        } else if (p == kPLeave) {
            n.ack = 0;
            NewSession(n);
        }
        if (!(n == s)) {
            out.push_back({n, false});
        }
    }

    Config c_;
};

struct SearchResult {
    size_t starts = 0;
    size_t states = 0;
    size_t transitions = 0;
    size_t endStates = 0;
    std::string violation;
};

// Breadth-first over every state reachable from the starts, then backwards
// from the states in which the producer has ended, over steps that are no
// fault: a state that cannot get there is a deadlock or a livelock.
SearchResult Search(const Config& config) {
    Model model(config);
    SearchResult result;
    std::vector<State> states;
    StateIndex index(states);
    std::vector<std::pair<uint32_t, uint32_t>> edges;  // (to, from) over steps that are no fault
    std::deque<uint32_t> queue;
    for (const State& start : model.Starts()) {
        if (const auto [at, fresh] = index.Insert(start); fresh) {
            queue.push_back(at);
        }
    }
    result.starts = states.size();
    std::vector<Step> steps;
    while (!queue.empty() && result.violation.empty()) {
        const uint32_t at = queue.front();
        queue.pop_front();
        const State s = states[at];
        model.Successors(s, steps, result.violation);
        for (const Step& step : steps) {
            result.transitions += 1;
            const auto [to, fresh] = index.Insert(step.next);
            if (fresh) {
                queue.push_back(to);
            }
            if (!step.fault) {
                edges.emplace_back(to, at);
            }
        }
    }
    result.states = states.size();
    if (!result.violation.empty()) {
        return result;
    }
    index = StateIndex(states);  // its table is needed no more
    // Predecessors, grouped by state.
    std::vector<uint32_t> first(states.size() + 1, 0);
    for (const auto& [to, from] : edges) {
        first[to + 1] += 1;
    }
    for (size_t i = 0; i < states.size(); ++i) {
        first[i + 1] += first[i];
    }
    std::vector<uint32_t> predecessors(edges.size());
    {
        std::vector<uint32_t> fill(first.begin(), first.end() - 1);
        for (const auto& [to, from] : edges) {
            predecessors[fill[to]++] = from;
        }
    }
    edges = {};
    std::vector<bool> canEnd(states.size(), false);
    std::deque<uint32_t> back;
    for (uint32_t i = 0; i < states.size(); ++i) {
        if (model.ProducerEnded(states[i])) {
            if (states[i].finished != config.frames) {
                result.violation = "the producer ended with " + std::to_string(states[i].finished) +
                                   " frames finished";
                return result;
            }
            canEnd[i] = true;
            back.push_back(i);
            result.endStates += 1;
        }
    }
    while (!back.empty()) {
        const uint32_t at = back.front();
        back.pop_front();
        for (uint32_t e = first[at]; e < first[at + 1]; ++e) {
            const uint32_t from = predecessors[e];
            if (!canEnd[from]) {
                canEnd[from] = true;
                back.push_back(from);
            }
        }
    }
    for (uint32_t i = 0; i < states.size(); ++i) {
        if (!canEnd[i]) {
            const State& s = states[i];
            result.violation = "stuck: producer session " + std::to_string(s.pSession) + " step " +
                               std::to_string(s.ppc) + ", " + std::to_string(s.pDone) + " frames counted, upflowd step " +
                               std::to_string(s.cpc) + " on slot " + std::to_string(s.ck);
            return result;
        }
    }
    return result;
}

// The size of a search, printed so that the test's log shows it.
void Print(const char* what, const Config& config, const SearchResult& r) {
    std::printf("[ model ] %s: %d in flight, %d + %d frames, up to %d restarts, %d death: %zu starts, %zu states, "
                "%zu transitions\n",
                what, config.depth, config.firstFrames, config.frames, config.restarts, config.deaths, r.starts,
                r.states, r.transitions);
}

TEST(ExchangeModel, EveryInterleavingFromEveryUsedSegmentFinishesEachFrameOnceInOrder) {
    const auto begin = std::chrono::steady_clock::now();
    size_t states = 0;
    // From a fresh segment, every depth with two restarts and every slot of
    // the ring used, some twice; from every used segment, a producer that
    // leaves or dies and a second that joins, with one restart.
    for (int depth = 1; depth <= kSlots; ++depth) {
        Config config;
        config.usedStarts = false;
        config.depth = depth;
        config.firstFrames = 0;
        config.deaths = 0;
        config.frames = depth + 2;
        config.restarts = 2;
        const SearchResult r = Search(config);
        EXPECT_EQ(r.violation, "") << depth << " in flight, fresh";
        EXPECT_GT(r.endStates, 0u);
        states += r.states;
        Print("fresh", config, r);
    }
    for (int depth : {1, 2, kSlots}) {
        Config config;
        config.depth = depth;
        config.firstFrames = 1;
        config.frames = depth < kSlots ? depth + 1 : depth;  // six: the whole ring once
        config.restarts = 1;
        config.deaths = 1;
        const SearchResult r = Search(config);
        EXPECT_EQ(r.violation, "") << depth << " in flight, used";
        EXPECT_GT(r.endStates, 0u);
        states += r.states;
        Print("used", config, r);
    }
    std::printf("[ model ] in all: %zu states, %.1f s\n", states,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

// The search must be able to fail: each mutant breaks one step the argument
// in the contract header rests on. Today's start-up (no interim word) is
// among them: from a used segment a producer that joins between its read of
// producerAck and its store of the word splits from it.
TEST(ExchangeModel, CatchesTheFaultsTheProtocolIsBuiltAgainst) {
    struct Case {
        const char* what;
        bool Config::*fault;
    } const kCases[] = {
        {"slot freed before the count", &Config::freeBeforeCount},
        {"restart at slot 0", &Config::restartAtZero},
        {"re-offer without reading the count", &Config::reofferWithoutCount},
        {"frame written without the mark", &Config::writeUnmarked},
        {"start-up without the interim word", &Config::startWithoutInterim},
        {"join without reading the word again", &Config::joinWithoutReread},
        {"join without the busy check", &Config::joinWithoutBusyCheck},
    };
    for (const Case& c : kCases) {
        // Past one lap of the ring: a stray 1 left in a slot shows when
        // upflowd comes round to it again.
        Config config;
        config.depth = 2;
        config.firstFrames = 1;
        config.frames = 8;
        config.restarts = 1;
        config.*c.fault = true;
        const SearchResult r = Search(config);
        EXPECT_NE(r.violation, "") << c.what;
        std::printf("[ model ] %s: %s\n", c.what, r.violation.c_str());
    }
}

}  // namespace
}  // namespace upflow
