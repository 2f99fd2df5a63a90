// An exhaustive search over the restart protocol of the frame exchange: one
// producer (src/exchange/frame_producer.cpp) and a consumer (the start-up and
// the loop of src/exchange/frame_loop.cpp) that may be killed at any step and
// started anew. Every access to a shared field is one atomic step; a failed
// poll changes nothing and so is no step. Sequential consistency stands for
// the acquire loads and release stores of the real code: every property below
// rests only on orders those pairs give (a free slot read before the word, a
// word stored before the slot is freed, a word stored before a start-up frees
// the slots).
//
// Checked in every reachable state: a frame is finished only in order and only
// once (the frame upflowd finishes is the next one the producer counts on), no
// frame's bytes are rewritten while upflowd works on it, and from every state
// the producer can still end with every frame finished without a further kill
// (no deadlock, no livelock).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace upflow {
namespace {

constexpr int kSlots = 6;
constexpr int8_t kHalfWritten = -3;  // a slot's frame, part old, part new

struct Config {
    int frames = 8;
    int depth = 6;
    int restarts = 2;
    // Mutants that the search must catch, to show it can fail.
    bool freeBeforeCount = false;  // upflowd frees the slot before it counts the frame
    bool restartAtZero = false;    // a restarted upflowd always goes back to slot 0
    bool reofferWithoutCount = false;  // the producer re-offers a free slot without reading the count
    bool writeUnmarked = false;  // the producer writes a frame without storing 3 first
};

// Consumer program counter.
enum : uint8_t { kCStartReadWord, kCStartReadAck, kCStartStoreWord, kCReset0, kCWait = kCReset0 + kSlots,
                 kCBusy, kCFinishSecond };
// Producer program counter.
enum : uint8_t { kPStoreAck, kPWithdraw0, kPJoinReadWord = kPWithdraw0 + kSlots, kPJoinBusy, kPJoinReady0,
                 kPJoinReread = kPJoinReady0 + kSlots, kPReadWord, kPOfferLoad, kPMark, kPFill, kPFillRest, kPReady,
                 kPScanLoad, kPScanWord, kPReoffer, kPEnd };

struct State {
    uint8_t slot[kSlots];
    int8_t frame[kSlots];  // whose bytes stand in the slot; -1 none
    uint8_t wordGen, wordSlot, wordCount, ack;
    // consumer
    uint8_t cpc, ck, cOldGen, cOldSlot, cOldCount, cAck;
    int8_t cTaken;
    uint8_t restartsUsed, finished;
    // producer
    uint8_t ppc, pDone, pOffered, pCountAtDone, pFirstSlot, pIndex, pJoinGen, pJoinSlot, pJoinCount;
    // The generation that finished the frame before the one being written
    // into its slot: the one a reader that saw that finish trusts the slot in.
    uint8_t pMarkGen;
    uint8_t doneGen[kSlots];  // per slot, the generation that finished its last frame
    uint8_t pad[3];

    bool operator==(const State& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(State) % 4 == 0);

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

struct Step {
    State next;
    bool kill = false;
};

class Model {
public:
    explicit Model(const Config& c) : c_(c) {}

    State Initial() const {
        State s;
        std::memset(&s, 0, sizeof s);
        for (int k = 0; k < kSlots; ++k) {
            s.frame[k] = -1;
        }
        s.cpc = kCStartReadWord;
        s.cTaken = -1;
        s.ppc = kPStoreAck;
        return s;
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
            kill.next.cTaken = -1;
            kill.next.restartsUsed += 1;
            out.push_back(kill);
        }
    }

private:
    int SlotOf(const State& s, int index) const { return (s.pFirstSlot + index) % kSlots; }
    int FinishedBy(const State& s, int count) const { return s.pDone + (count - s.pCountAtDone); }

    void ConsumerStep(const State& s, std::vector<Step>& out, std::string& violation) const {
        State n = s;
        switch (s.cpc) {
        case kCStartReadWord:
            n.cOldGen = s.wordGen;
            n.cOldSlot = s.wordSlot;
            n.cOldCount = s.wordCount;
            n.cpc = kCStartReadAck;
            break;
        case kCStartReadAck:
            n.cAck = s.ack;
            n.cpc = kCStartStoreWord;
            break;
        case kCStartStoreWord:
            n.wordGen = static_cast<uint8_t>(s.cOldGen + 1);
            n.wordSlot = (!c_.restartAtZero && s.cAck != 0 && s.cOldGen != 0) ? s.cOldSlot : 0;
            n.wordCount = s.cOldCount;
            n.ck = n.wordSlot;
            n.cpc = kCReset0;
            break;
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
            n.cTaken = -1;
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
        if (n.cTaken != n.finished && violation.empty()) {
            violation = "upflowd finished frame " + std::to_string(n.cTaken) + " where frame " +
                        std::to_string(n.finished) + " was due";
        }
        n.finished += 1;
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
            n.ppc = s.wordGen != 0 ? kPJoinBusy : kPWithdraw0;
        } else if (p == kPJoinBusy) {
            n.ppc = s.slot[s.pJoinSlot] != 0 ? kPJoinReady0 : kPWithdraw0;
        } else if (p >= kPJoinReady0 && p < kPJoinReady0 + kSlots) {
            const int k = p - kPJoinReady0;
            n.ppc = s.slot[k] == 1 || s.slot[k] == 3 ? uint8_t{kPWithdraw0} : static_cast<uint8_t>(p + 1);
        } else if (p == kPJoinReread) {
            if (s.wordGen == s.pJoinGen && s.wordSlot == s.pJoinSlot && s.wordCount == s.pJoinCount) {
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
            n.ppc = n.pDone == c_.frames ? kPEnd : kPOfferLoad;
        } else if (p == kPOfferLoad) {
            if (s.pOffered < c_.frames && s.pOffered < s.pDone + c_.depth &&
                s.slot[SlotOf(s, s.pOffered)] == 2) {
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
            n.frame[SlotOf(s, s.pOffered)] = static_cast<int8_t>(s.pOffered);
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
        }
        if (!(n == s)) {
            out.push_back({n, false});
        }
    }

    Config c_;
};

struct SearchResult {
    size_t states = 0;
    size_t transitions = 0;
    size_t endStates = 0;
    std::string violation;
};

// Breadth-first over every reachable state, then backwards from the states in
// which the producer has ended, over steps that are not kills: a state that
// cannot get there is a deadlock or a livelock.
SearchResult Search(const Config& config) {
    Model model(config);
    SearchResult result;
    std::unordered_map<State, uint32_t, StateHash> index;
    std::vector<State> states;
    std::vector<std::vector<uint32_t>> reverse;  // non-kill predecessors
    std::deque<uint32_t> queue;
    const State start = model.Initial();
    index.emplace(start, 0);
    states.push_back(start);
    reverse.emplace_back();
    queue.push_back(0);
    std::vector<Step> steps;
    while (!queue.empty() && result.violation.empty()) {
        const uint32_t at = queue.front();
        queue.pop_front();
        const State s = states[at];
        model.Successors(s, steps, result.violation);
        for (const Step& step : steps) {
            result.transitions += 1;
            auto [it, fresh] = index.emplace(step.next, static_cast<uint32_t>(states.size()));
            if (fresh) {
                states.push_back(step.next);
                reverse.emplace_back();
                queue.push_back(it->second);
            }
            if (!step.kill) {
                reverse[it->second].push_back(at);
            }
        }
    }
    result.states = states.size();
    if (!result.violation.empty()) {
        return result;
    }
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
        for (uint32_t from : reverse[at]) {
            if (!canEnd[from]) {
                canEnd[from] = true;
                back.push_back(from);
            }
        }
    }
    for (uint32_t i = 0; i < states.size(); ++i) {
        if (!canEnd[i]) {
            const State& s = states[i];
            result.violation = "stuck: producer step " + std::to_string(s.ppc) + ", " + std::to_string(s.pDone) +
                               " frames counted, upflowd step " + std::to_string(s.cpc) + " on slot " +
                               std::to_string(s.ck);
            return result;
        }
    }
    return result;
}

TEST(ExchangeModel, EveryInterleavingWithUpToSixInFlightAndTwoRestartsFinishesEachFrameOnceInOrder) {
    const auto begin = std::chrono::steady_clock::now();
    size_t states = 0;
    size_t transitions = 0;
    for (int depth = 1; depth <= kSlots; ++depth) {
        Config config;
        config.depth = depth;
        config.frames = depth + 2;  // every slot of the ring used, some twice
        config.restarts = 2;
        const SearchResult r = Search(config);
        EXPECT_EQ(r.violation, "") << depth << " in flight";
        EXPECT_GT(r.endStates, 0u) << depth << " in flight";
        states += r.states;
        transitions += r.transitions;
        std::printf("[ model ] %d in flight, %d frames, up to %d restarts: %zu states, %zu transitions\n", depth,
                    config.frames, config.restarts, r.states, r.transitions);
    }
    std::printf("[ model ] in all: %zu states, %zu transitions, %.1f s\n", states, transitions,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

// The search must be able to fail: each mutant breaks one step the argument
// in the contract header rests on.
TEST(ExchangeModel, CatchesTheFaultsTheProtocolIsBuiltAgainst) {
    struct Case {
        const char* what;
        Config config;
    };
    Config freeFirst;
    freeFirst.freeBeforeCount = true;
    Config backToZero;
    backToZero.restartAtZero = true;
    Config blindReoffer;
    blindReoffer.reofferWithoutCount = true;
    Config unmarked;
    unmarked.writeUnmarked = true;
    for (Case c : {Case{"slot freed before the count", freeFirst}, Case{"restart at slot 0", backToZero},
                   Case{"re-offer without reading the count", blindReoffer},
                   Case{"frame written without the mark", unmarked}}) {
        // Past one lap of the ring: a stray 1 left in a slot shows when
        // upflowd comes round to it again.
        c.config.depth = 2;
        c.config.frames = 8;
        c.config.restarts = 1;
        EXPECT_NE(Search(c.config).violation, "") << c.what;
    }
}

}  // namespace
}  // namespace upflow
