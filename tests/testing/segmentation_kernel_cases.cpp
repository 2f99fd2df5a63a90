// The motion mask's row kernels in the kernel table.
#include <algorithm>
#include <iterator>
#include <random>

#include "segmentation/motion_mask.h"
#include "testing/kernel_table.h"

namespace upflow::testing {
namespace {

// The output bytes followed by the kernel's result.
std::vector<uint8_t> WithResult(std::vector<uint8_t> bytes, bool result) {
    // The kernel's bool travels as one extra last byte, so comparing two outputs also compares the
    // returned flags: a row of 16 bytes whose kernel returned true ends in a 1 after the row's own
    // bytes.
    bytes.push_back(result ? 1 : 0);
    return bytes;
}

// Grey levels around the threshold: differences of 4 to 7 at both ends of the
// range and in the middle (where a signed comparison would go wrong), in every
// order, so every lane of a vector meets each of them.
constexpr uint8_t kThresholdPairs[][2] = {
    {0, 4},     {0, 5},     {0, 6},     {0, 7},     {4, 0},     {5, 0},     {6, 0},
    {7, 0},     {255, 251}, {255, 250}, {255, 249}, {255, 248}, {250, 255}, {249, 255},
    {125, 130}, {125, 131}, {130, 125}, {131, 125}, {126, 132}, {128, 122}, {127, 122},
    {122, 128}, {0, 255},   {255, 0},   {77, 77},   {128, 128}, {127, 128}, {128, 127},
};

// Runs differenceRow over two rows built once in the constructor. The trial's kind picks the data:
// 0 gives noisy neighbours, 1 walks kThresholdPairs, and the remaining kind gives only 0 and 255.
// Call() fills out_ and changed_, so Output() has a result to show only after it.
class DifferenceWork : public KernelWork {
public:
    // The two inputs ask for offsets one apart, so a kernel can't pass by assuming that both rows
    // are aligned alike. The output offset stays below 16: offset 5 gives 5, 6 and 5 * 3 % 16 =
    // 15.
    explicit DifferenceWork(const KernelTrial& t)
        : width_(t.width),
          previous_(static_cast<size_t>(t.width), t.offset),
          current_(static_cast<size_t>(t.width), t.offset + 1),
          out_(static_cast<size_t>(t.width), static_cast<size_t>(t.offset) * 3 % 16) {
        // The generator is seeded from the trial alone, so the same trial builds the same rows
        // each time and the outputs of different kernels can be compared.
        std::minstd_rand random(t.seed);
        for (int32_t x = 0; x < width_; ++x) {
            uint8_t a = 0;
            uint8_t b = 0;
            if (t.kind == 0) {
                a = static_cast<uint8_t>(random());
                // Jitter runs from -9 to 9, which puts many pixels just below and just above the
                // threshold. The cast comes before the subtraction to keep it in signed
                // arithmetic; the generator's own type is unsigned.
                const int32_t jitter = static_cast<int32_t>(random() % 19) - 9;
                // One pixel in eight is unrelated to its partner, which gives large differences
                // too. The others are clamped rather than wrapped: 250 with a jitter of 9 becomes
                // 255, not 3.
                b = random() % 8 == 0 ? static_cast<uint8_t>(random())
                                      : static_cast<uint8_t>(std::clamp(a + jitter, 0, 255));
            } else if (t.kind == 1) {
                // The seed shifts the table along the row, so a given position meets other pairs
                // in other trials. With 28 pairs and seed 3, x = 0 takes {0, 7} and x = 25 wraps
                // round to {0, 4}.
                const auto& pair = kThresholdPairs[(x + t.seed) % std::size(kThresholdPairs)];
                a = pair[0];
                b = pair[1];
            } else {
                // Both draws are independent, so all four combinations occur and the difference is
                // either 0 or the full 255, in both directions.
                a = random() % 2 == 0 ? 0 : 255;
                b = random() % 2 == 0 ? 0 : 255;
            }
            previous_[x] = a;
            current_[x] = b;
        }
    }
    void Call(const Kernels& k) override {
        changed_ = k.segmentation.differenceRow(previous_.data(), current_.data(), out_.As<uint8_t>(), width_);
    }
    std::vector<uint8_t> Output() const override { return WithResult(out_.All(), changed_); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    int32_t width_;
    bool changed_ = false;
    InputBuffer<uint8_t> previous_;
    InputBuffer<uint8_t> current_;
    GuardedBuffer out_;
};

// Window kinds: how dense the rows are, and which neighbour rows exist.
enum WindowKind { kRandom, kSparse, kDense, kFirstRow, kLastRow, kSingleRow, kWindowKinds };

// Drives majorityRow and dilateRow, which share one signature, from the same three-row data; only
// the flag given to the constructor decides which of them runs.
class WindowWork : public KernelWork {
public:
    // Each row and the output get an offset of their own: offset 12 asks for 12, 14 and 17 for the
    // inputs and 19 % 16 = 3 for the output.
    WindowWork(const KernelTrial& t, bool majority)
        : majority_(majority),
          width_(t.width),
          rows_{InputBuffer<uint8_t>(static_cast<size_t>(t.width), t.offset),
                InputBuffer<uint8_t>(static_cast<size_t>(t.width), t.offset + 2),
                InputBuffer<uint8_t>(static_cast<size_t>(t.width), t.offset + 5)},
          out_(static_cast<size_t>(t.width), static_cast<size_t>(t.offset + 7) % 16) {
        std::minstd_rand random(t.seed);
        // The three kinds about missing neighbours use the even 50 percent; they differ from
        // kRandom only in the pointers set below.
        const uint32_t percent = t.kind == kSparse ? 15 : t.kind == kDense ? 85 : 50;
        // All three rows are filled even when a neighbour will be left out, so the middle row
        // doesn't depend on which neighbours exist.
        for (InputBuffer<uint8_t>& row : rows_) {
            for (int32_t x = 0; x < width_; ++x) {
                const bool set = random() % 100 < percent;
                // Set bytes are mostly 255, but also 1, 0x80 and any other
                // value: the majority counts any non-zero byte, the dilation
                // ORs the bytes as they are.
                const uint32_t pick = random() % 8;
                // Five picks in eight give 255. The arbitrary value is 1 + 0..254, so it can't be
                // zero and turn a set pixel into a clear one.
                const uint8_t value = pick == 0   ? 1
                                      : pick == 1 ? 0x80
                                      : pick == 2 ? static_cast<uint8_t>(1 + random() % 255)
                                                  : 255;
                row[x] = set ? value : 0;
            }
        }
        // A null pointer tells the kernel that the neighbour row doesn't exist, as at the top or
        // bottom of a picture; a single row has neither.
        above_ = t.kind == kFirstRow || t.kind == kSingleRow ? nullptr : rows_[0].data();
        below_ = t.kind == kLastRow || t.kind == kSingleRow ? nullptr : rows_[2].data();
    }
    void Call(const Kernels& k) override {
        const WindowRowFn row = majority_ ? k.segmentation.majorityRow : k.segmentation.dilateRow;
        any_ = row(above_, rows_[1].data(), below_, out_.As<uint8_t>(), width_);
    }
    std::vector<uint8_t> Output() const override { return WithResult(out_.All(), any_); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    bool majority_;
    int32_t width_;
    bool any_ = false;
    InputBuffer<uint8_t> rows_[3];
    // These point into rows_ or are null, so they are valid only as long as this object's own rows
    // are.
    const uint8_t* above_ = nullptr;
    const uint8_t* below_ = nullptr;
    GuardedBuffer out_;
};

// The blob scan's search from every start in 0 .. width, on rows where set
// pixels are rare, absent, single, or everywhere.
enum ScanKind { kScanRandom, kScanEmpty, kScanSingle, kScanFull };

// Collects the answer of firstSet for each start position in one array. The positions are the
// whole result, so no flag byte is added to the output.
class FirstSetWork : public KernelWork {
public:
    // The output holds width + 1 integers because the start may equal the width. Its offset is
    // scaled by four to stay a multiple of the size of int32_t.
    explicit FirstSetWork(const KernelTrial& t)
        : width_(t.width),
          row_(static_cast<size_t>(t.width), t.offset),
          out_(sizeof(int32_t) * static_cast<size_t>(t.width + 1), static_cast<size_t>(t.offset) * 4) {
        std::minstd_rand random(t.seed);
        for (int32_t x = 0; x < width_; ++x) {
            uint8_t value = 0;
            // About one pixel in sixteen is set, with a value from 1 to 255; in the empty and
            // single kinds the row stays zero here.
            if (t.kind == kScanRandom && random() % 16 == 0) value = static_cast<uint8_t>(1 + random() % 255);
            if (t.kind == kScanFull) value = static_cast<uint8_t>(1 + random() % 255);
            row_[x] = value;
        }
        if (t.kind == kScanSingle) {
            // Exactly one pixel is set, at a place that moves with the seed; the width is the
            // divisor and must be above zero. Seed 5 and width 16 give 35 % 16 = 3 with the value
            // 1. Even seeds use 0x80, so the lone bit is either the highest or the lowest of its
            // byte.
            row_[static_cast<size_t>(t.seed * 7 % static_cast<uint32_t>(width_))] = t.seed % 2 == 0 ? 0x80 : 1;
        }
    }
    void Call(const Kernels& k) override {
        int32_t* found = out_.As<int32_t>();
        // The last start, from == width_, is a search in an empty range; its answer is compared
        // like the others.
        for (int32_t from = 0; from <= width_; ++from) found[from] = k.segmentation.firstSet(row_.data(), from, width_);
    }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    int32_t width_;
    InputBuffer<uint8_t> row_;
    GuardedBuffer out_;
};

// Kept in the order of WindowKind, since WindowWork reads the kind as that enum; both window
// kernels share the list.
const std::vector<std::string> kWindowKindNames = {"random",    "sparse",   "dense",
                                                   "first row", "last row", "single row"};

}  // namespace

// Each entry joins a name, the names of its kinds, a factory for the work and a getter for the
// kernel's address in a given table. The kind names must follow the order in which the work's
// constructor tells kinds apart, for example 0, 1 and the rest for DifferenceRow.
std::vector<KernelCase> SegmentationKernelCases() {
    return {
        {"DifferenceRow",
         {"random", "threshold pairs", "extremes"},
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> {
             return std::make_unique<DifferenceWork>(t);
         },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.segmentation.differenceRow); }},
        {"MajorityRow", kWindowKindNames,
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> {
             return std::make_unique<WindowWork>(t, true);
         },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.segmentation.majorityRow); }},
        {"DilateRow", kWindowKindNames,
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> {
             return std::make_unique<WindowWork>(t, false);
         },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.segmentation.dilateRow); }},
        {"FirstSet",
         {"random", "empty", "single", "full"},
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> { return std::make_unique<FirstSetWork>(t); },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.segmentation.firstSet); }},
    };
}

}  // namespace upflow::testing
