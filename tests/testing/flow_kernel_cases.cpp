// The flow's row kernels in the kernel table.
//
// Input kinds besides random data: values that make subnormal products or
// sums (where NEON would flush them), exact zeros and whole-pixel flows (where
// the NEON guards give up), and NaN or infinity. A NaN kind feeds one quiet
// NaN and no infinity, an infinity kind infinities and no NaN, so that every
// NaN in a computation has the same bits and no result depends on which of
// two NaN operands an instruction passes on.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "kernels/flow_kernels.h"
#include "flow/flow_update.h"
#include "flow/polynomial_expansion.h"
#include "testing/kernel_table.h"

namespace upflow::testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kSmallestNormal = std::numeric_limits<float>::min();

enum FloatKind { kRandomFloats, kSubnormal, kZeros, kNaNs, kInfinities, kFloatKinds };
const std::vector<std::string> kFloatKindNames = {"random", "subnormal", "zeros", "nan", "infinity"};

// A value of the kind around `typical`: mostly typical, now and then special.
float Special(std::minstd_rand& random, int32_t kind, float typical) {
    const uint32_t pick = random() % 8;
    switch (kind) {
        case kSubnormal: {
            // Subnormals, and normals so small that their products or
            // differences fall below the normal range.
            const float tiny[] = {kSmallestNormal / 8.0f, -kSmallestNormal / 3.0f, 1e-42f, kSmallestNormal,
                                  3e-30f,                 -2e-25f,                 1e-20f};
            return pick < 3 ? tiny[random() % 7] : typical;
        }
        case kZeros:
            return pick < 3 ? (pick == 0 ? -0.0f : 0.0f) : typical;
        case kNaNs:
            return pick == 0 ? kNaN : typical;
        case kInfinities:
            return pick == 0 ? (random() % 2 == 0 ? kInfinity : -kInfinity) : typical;
        default:
            return typical;
    }
}

float Uniform(std::minstd_rand& random, float low, float high) {
    return low + (high - low) * static_cast<float>(random() % 1000000) / 1000000.0f;
}

// Row bytes of several floats-outputs and their guards, compared as a whole.
std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// --- blur rows -------------------------------------------------------------

// Radius by seed: the three-tap kernel of the box levels, and the larger ones.
int32_t BlurRadius(uint32_t seed) {
    const int32_t radii[] = {1, 4, 9, 0, 15};
    return radii[seed % 5];
}

void FillTaps(std::minstd_rand& random, int32_t kind, int32_t count, float* taps) {
    for (int32_t j = 0; j < count; ++j) {
        taps[j] = Special(random, kind, Uniform(random, 0.01f, 0.4f));
    }
}

class BlurRowWork : public KernelWork {
public:
    explicit BlurRowWork(const KernelTrial& t)
        : width_(t.width),
          radius_(BlurRadius(t.seed)),
          src_(static_cast<size_t>(t.width), t.offset),
          taps_(static_cast<size_t>(2 * radius_ + 1), 0),
          out_(sizeof(float) * static_cast<size_t>(t.width), 4 * static_cast<size_t>(t.offset)) {
        std::minstd_rand random(t.seed * 7 + static_cast<uint32_t>(t.kind));
        for (int32_t x = 0; x < width_; ++x) {
            src_[x] = t.kind == kZeros ? (random() % 2 == 0 ? 0 : 255) : static_cast<uint8_t>(random());
        }
        FillTaps(random, t.kind, 2 * radius_ + 1, taps_.data());
        // The fact the blur passes, found once as the blur does (not timed).
        tapsFact_ = Checked(BlurTapsBounded(taps_.data(), 2 * radius_ + 1));
    }
    void Call(const Kernels& k) override {
        k.flow.blurRow(src_.data(), width_, taps_.data(), radius_, tapsFact_, out_.As<float>());
    }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    int32_t width_;
    int32_t radius_;
    InputBuffer<uint8_t> src_;
    InputBuffer<float> taps_;
    GuardedBuffer out_;
    RangeFact tapsFact_ = RangeFact::kUnknown;
};

class BlurColumnWork : public KernelWork {
public:
    explicit BlurColumnWork(const KernelTrial& t)
        : width_(t.width),
          count_(2 * BlurRadius(t.seed) + 1),
          taps_(static_cast<size_t>(count_), 0),
          out_(sizeof(float) * static_cast<size_t>(t.width), 4 * static_cast<size_t>(t.offset) + 8) {
        std::minstd_rand random(t.seed * 11 + static_cast<uint32_t>(t.kind));
        FillTaps(random, t.kind == kSubnormal ? kRandomFloats : t.kind, count_, taps_.data());
        for (int32_t j = 0; j < count_; ++j) {
            rows_.emplace_back(static_cast<size_t>(t.width), t.offset + j % 3);
            for (int32_t x = 0; x < width_; ++x) {
                rows_.back()[x] = Special(random, t.kind, Uniform(random, 0.0f, 255.0f));
            }
        }
        // Rows that repeat, as at the top and bottom edges.
        for (int32_t j = 0; j < count_; ++j) {
            pointers_.push_back(rows_[static_cast<size_t>(j == 1 && count_ > 2 ? 0 : j)].data());
        }
    }
    void Call(const Kernels& k) override {
        // Arbitrary floats, not a row pass's: no fact to pass.
        k.flow.blurColumn(pointers_.data(), taps_.data(), count_, width_, RangeFact::kUnknown, out_.As<float>());
    }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    int32_t width_;
    int32_t count_;
    InputBuffer<float> taps_;
    std::vector<InputBuffer<float>> rows_;
    std::vector<const float*> pointers_;
    GuardedBuffer out_;
};

// The two passes as the blur runs them: rows made by the table's row pass
// from bytes, then the column pass over them, each told what the blur tells
// it (whether the taps are bounded, and so whether the column's inputs are a
// bounded row pass's). Both passes' outputs are compared. The radii go
// through 0, 1, 4, 9 and 15 over the widths and seeds, the row's and the
// column's apart; the benchmark's trial gets the three taps of the levels
// the boxes reach.
enum PassesKind { kPassesRandom, kPassesExtremes, kNegativeTaps, kUnboundedTaps };
const std::vector<std::string> kPassesKindNames = {"random", "extremes", "negative taps", "unbounded taps"};

class BlurPassesWork : public KernelWork {
public:
    explicit BlurPassesWork(const KernelTrial& t)
        : width_(t.width),
          rowRadius_(kRadii[(t.seed + static_cast<uint32_t>(t.width) + 4) % 5]),
          count_(2 * kRadii[(2 * t.seed + static_cast<uint32_t>(t.width) / 2 + 3) % 5] + 1),
          rowTaps_(static_cast<size_t>(2 * rowRadius_ + 1), 0),
          columnTaps_(static_cast<size_t>(count_), 0),
          out_(sizeof(float) * static_cast<size_t>(t.width), 4 * static_cast<size_t>(t.offset) + 8) {
        std::minstd_rand random(t.seed * 29 + static_cast<uint32_t>(t.kind));
        // The bounds themselves, zeros, and taps far apart in size.
        const float extremes[] = {0x1p-40f, std::nextafter(0x1p41f, 0.0f), 0.0f, 0.25f, 1.0f, 3.0e-5f};
        // Just outside the bounds, and a subnormal.
        const float outside[] = {std::nextafter(0x1p-40f, 0.0f), 0x1p41f, 1e-42f, -3.0e-20f};
        auto fill = [&](float* taps, int32_t n) {
            for (int32_t j = 0; j < n; ++j) {
                switch (t.kind) {
                    case kPassesExtremes: taps[j] = extremes[random() % 6]; break;
                    case kNegativeTaps: {
                        const uint32_t pick = random() % 6;
                        taps[j] = pick == 0 ? 0.0f : (pick == 1 ? -0.0f : Uniform(random, -0.4f, 0.4f));
                        break;
                    }
                    default: taps[j] = Uniform(random, 0.01f, 0.4f); break;
                }
            }
        };
        fill(rowTaps_.data(), 2 * rowRadius_ + 1);
        fill(columnTaps_.data(), count_);
        if (t.kind == kUnboundedTaps) {
            // Odd seeds spoil the row's taps (the column then gets sums that
            // may be subnormal), even ones only the column's.
            float* taps = t.seed % 2 == 1 ? rowTaps_.data() : columnTaps_.data();
            const int32_t n = t.seed % 2 == 1 ? 2 * rowRadius_ + 1 : count_;
            taps[random() % static_cast<uint32_t>(n)] = outside[random() % 4];
        }
        for (int32_t j = 0; j < count_; ++j) {
            bytes_.emplace_back(static_cast<size_t>(t.width), t.offset + j % 3);
            for (int32_t x = 0; x < width_; ++x) {
                const uint32_t b = random();
                bytes_.back()[x] = t.kind == kPassesExtremes ? (b % 3 == 0 ? 0 : 255) : static_cast<uint8_t>(b);
            }
            rows_.emplace_back(sizeof(float) * static_cast<size_t>(t.width), 4 * static_cast<size_t>(j % 4));
        }
        // The facts the blur passes, found once as the blur does (not timed).
        rowFact_ = Checked(BlurTapsBounded(rowTaps_.data(), 2 * rowRadius_ + 1));
        columnInputs_ = Both(rowFact_, Checked(BlurTapsBounded(columnTaps_.data(), count_)));
    }
    void Call(const Kernels& k) override {
        const RangeFact rowFact = rowFact_;
        const RangeFact columnInputs = columnInputs_;
        const float* pointers[2 * kBlurMaxRadius + 1];
        for (int32_t j = 0; j < count_; ++j) {
            k.flow.blurRow(bytes_[static_cast<size_t>(j)].data(), width_, rowTaps_.data(), rowRadius_, rowFact,
                           rows_[static_cast<size_t>(j)].As<float>());
            // Rows that repeat, as at the top and bottom edges.
            pointers[j] = rows_[static_cast<size_t>(j == 1 && count_ > 2 ? 0 : j)].As<float>();
        }
        k.flow.blurColumn(pointers, columnTaps_.data(), count_, width_, columnInputs, out_.As<float>());
    }
    std::vector<uint8_t> Output() const override {
        std::vector<uint8_t> all = out_.All();
        for (const GuardedBuffer& row : rows_) {
            const std::vector<uint8_t> bytes = row.All();
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return all;
    }
    bool GuardsIntact() const override {
        bool intact = out_.GuardsIntact();
        for (const GuardedBuffer& row : rows_) intact = intact && row.GuardsIntact();
        return intact;
    }

private:
    static constexpr int32_t kRadii[] = {1, 4, 9, 0, 15};

    int32_t width_;
    int32_t rowRadius_;
    int32_t count_;
    InputBuffer<float> rowTaps_;
    InputBuffer<float> columnTaps_;
    std::vector<InputBuffer<uint8_t>> bytes_;
    std::vector<GuardedBuffer> rows_;
    GuardedBuffer out_;
    RangeFact rowFact_ = RangeFact::kUnknown;
    RangeFact columnInputs_ = RangeFact::kUnknown;
};

// --- resampling rows ---------------------------------------------------------

enum ResampleKind { kResampleRandom, kResampleSubnormal, kResampleZeros, kResampleNaN, kResampleInfinity,
                    kGreyEdges, kResampledColumns, kResampledSubnormal, kResampleKinds };
const std::vector<std::string> kResampleKindNames = {"random",           "subnormal",
                                                     "zeros",            "nan",
                                                     "infinity",         "grey level edges",
                                                     "resampled columns", "resampled columns, subnormal"};

// Where destination index d lands on a source axis of n samples from
// destinations of `to`: as a resampling maps it, the lower neighbour and the
// upper one's weight.
struct Landing {
    int32_t lower;
    float weight;
};
Landing LandingOf(int32_t d, int32_t n, int32_t to) {
    const float position = static_cast<float>(d) * (static_cast<float>(n) / static_cast<float>(to));
    const int32_t lower = position < static_cast<float>(n - 1) ? static_cast<int32_t>(position) : n - 1;
    return Landing{lower, position - static_cast<float>(lower)};
}

// Source rows and a column mapping: a lower column, the one after it (held at
// the last), the upper one's weight in [0, 1). The resampled kinds map the
// columns and the rows' weight as a resampling between the two sizes does
// (the upper column is held only at the row's end, the weights are the
// positions' fractions) and take the factor of the pyramid, 2; the others
// pick lower columns and weights at random.
class ResampleWork : public KernelWork {
public:
    ResampleWork(const KernelTrial& t, bool flow)
        : flow_(flow),
          count_(t.width),
          sourceWidth_(1 + static_cast<int32_t>((t.seed * 37 + static_cast<uint32_t>(t.width)) %
                                                static_cast<uint32_t>(2 * t.width))),
          row0_(static_cast<size_t>(Channels() * sourceWidth_), t.offset),
          row1_(static_cast<size_t>(Channels() * sourceWidth_), t.offset + 1),
          lower_(static_cast<size_t>(t.width), t.offset + 2),
          upper_(static_cast<size_t>(t.width), t.offset + 3),
          weight_(static_cast<size_t>(t.width), t.offset + 1),
          out_(sizeof(float) * static_cast<size_t>(Channels() * t.width), 4 * static_cast<size_t>(t.offset)) {
        std::minstd_rand random(t.seed * 23 + static_cast<uint32_t>(t.kind));
        const bool resampled = t.kind == kResampledColumns || t.kind == kResampledSubnormal;
        const int32_t kind = t.kind == kResampleSubnormal || t.kind == kResampledSubnormal ? kSubnormal
                             : t.kind == kResampleZeros                                    ? kZeros
                             : t.kind == kResampleNaN                                      ? kNaNs
                             : t.kind == kResampleInfinity                                 ? kInfinities
                                                                                           : kRandomFloats;
        // Grey values near the ends of the cut: negative, just below a whole
        // level, at 2^31 and 2^32 and beyond.
        const float edges[] = {-3.0f, -0.0f, 0.0f, 0.4f, 254.9f, 255.0f, 255.99f, 256.5f, 1e9f,
                               2147483648.0f, 3e9f, 4294967296.0f, 1e20f};
        for (int32_t i = 0; i < Channels() * sourceWidth_; ++i) {
            const float typical = flow_ ? Uniform(random, -4.0f, 4.0f) : Uniform(random, 0.0f, 255.0f);
            row0_[i] = t.kind == kGreyEdges ? edges[random() % 13] : Special(random, kind, typical);
            row1_[i] = t.kind == kGreyEdges ? edges[random() % 13] : Special(random, kind, typical);
        }
        for (int32_t i = 0; i < count_; ++i) {
            if (resampled) {
                const Landing column = LandingOf(i, sourceWidth_, count_);
                lower_[i] = column.lower;
                weight_[i] = column.weight;
            } else {
                lower_[i] = static_cast<int32_t>(random() % static_cast<uint32_t>(sourceWidth_));
                weight_[i] = random() % 5 == 0 ? 0.0f : Uniform(random, 0.0f, 1.0f);
            }
            upper_[i] = lower_[i] + 1 < sourceWidth_ ? lower_[i] + 1 : sourceWidth_ - 1;
        }
        if (resampled) {
            // A row of a resampling between heights of up to twice the width.
            const int32_t from = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(2 * t.width));
            const int32_t to = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(2 * t.width));
            b_ = LandingOf(static_cast<int32_t>(random() % static_cast<uint32_t>(to)), from, to).weight;
            factor_ = 2.0f;
        } else {
            b_ = t.seed % 3 == 0 ? 0.0f : Uniform(random, 0.0f, 1.0f);
            factor_ = t.seed % 2 == 0 ? 2.0f : Uniform(random, -3.0f, 3.0f);
        }
    }
    void Call(const Kernels& k) override {
        const ResampleColumns columns{lower_.data(), upper_.data(), weight_.data()};
        if (flow_) {
            k.flow.resizeFlowRow(row0_.data(), row1_.data(), b_, columns, count_, factor_, out_.As<float>());
        } else {
            k.flow.resizeRow(row0_.data(), row1_.data(), b_, columns, count_, out_.As<float>());
        }
    }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    int32_t Channels() const { return flow_ ? 2 : 1; }

    bool flow_;
    int32_t count_;
    int32_t sourceWidth_;
    InputBuffer<float> row0_;
    InputBuffer<float> row1_;
    InputBuffer<int32_t> lower_;
    InputBuffer<int32_t> upper_;
    InputBuffer<float> weight_;
    GuardedBuffer out_;
    float b_ = 0.0f;
    float factor_ = 2.0f;
};

// --- expansion rows --------------------------------------------------------

class ExpansionRowWork : public KernelWork {
public:
    explicit ExpansionRowWork(const KernelTrial& t)
        : width_(t.width),
          constants_(BuildExpansionConstants()),
          out_(sizeof(float) * kExpansionFields * static_cast<size_t>(t.width),
               4 * static_cast<size_t>(t.offset)) {
        std::minstd_rand random(t.seed * 13 + static_cast<uint32_t>(t.kind));
        // Eleven rows of a smooth image with some noise; with an odd seed the
        // first rows repeat the top row, as at the image's top edge.
        const int32_t distinct = t.seed % 2 == 1 ? 6 : 11;
        for (int32_t j = 0; j < distinct; ++j) {
            rows_.emplace_back(static_cast<size_t>(t.width), t.offset + j % 4);
            for (int32_t x = 0; x < width_; ++x) {
                const float smooth = 120.0f + 60.0f * std::sin(0.3f * static_cast<float>(x) + 0.2f * j);
                rows_.back()[x] = Special(random, t.kind, smooth + Uniform(random, -2.0f, 2.0f));
            }
        }
        for (int32_t i = 0; i < 2 * kExpansionRadius + 1; ++i) {
            const int32_t row = distinct == 11 ? i : (i < 5 ? 0 : i - 5);
            pointers_[i] = rows_[static_cast<size_t>(row)].data();
        }
        // Seed 1 (the one the kernel benchmarks run) the whole row; the
        // others a stretch of it, which may touch either edge, lie inside,
        // or be a single pixel.
        if (t.seed % 3 != 1) {
            x0_ = static_cast<int32_t>(random() % static_cast<uint32_t>(width_));
            x1_ = x0_ + 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(width_ - x0_));
        }
    }
    void Call(const Kernels& k) override {
        // As the stage does: a source the set's check refuses goes to the
        // reference.
        bool fits = true;
        for (const InputBuffer<float>& row : rows_) {
            fits = fits && ExpansionRowFor(k.flow, ImageF32{width_, 1, width_, const_cast<float*>(row.data())}) ==
                               k.flow.expansionRow;
        }
        const ExpansionRowKernel expansionRow = fits ? k.flow.expansionRow : ExpansionRowReference;
        expansionRow(pointers_, width_, x0_, x1_, constants_, out_.As<float>());
    }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    int32_t width_;
    int32_t x0_ = 0;
    int32_t x1_ = width_;
    ExpansionConstants constants_;
    std::vector<InputBuffer<float>> rows_;
    const float* pointers_[2 * kExpansionRadius + 1] = {};
    GuardedBuffer out_;
};

// --- matrix rows -------------------------------------------------------------

// Whether a value is what a matrix row's true promises and the flow rows'
// rows fact asks: finite and a multiple of 2^-124.
bool FitsMatrixValues(float v) {
    if (!std::isfinite(v)) return false;
    if (std::fabs(v) >= kMatrixValuesFloor) return true;  // of a grid of 2^-124 or coarser
    const float scaled = std::ldexp(v, 124);
    return std::trunc(scaled) == scaled;
}

enum MatrixKind { kMatrixRandom, kMatrixSubnormal, kMatrixZeros, kMatrixNaN, kMatrixInfinity, kWholePixels,
                  kFarTargets, kBorderTargets, kLoneSubnormal, kTinyFlow, kHugeGradients, kMatrixKinds };
const std::vector<std::string> kMatrixKindNames = {"random",       "subnormal",    "zeros",
                                                   "nan",          "infinity",     "whole pixels",
                                                   "far targets",  "border targets", "lone subnormal",
                                                   "tiny flow",    "huge gradients"};

// A flow component that puts the target at `last` (the last column or row),
// just below it, at 0, just below 0, a little above 0 or a subnormal above
// the pixel's own position `at`; now and then an ordinary one.
float BorderOffset(std::minstd_rand& random, int32_t at, int32_t last) {
    const float to = static_cast<float>(last - at);
    const float back = static_cast<float>(-at);
    switch (random() % 8) {
        case 0: return to;
        case 1: return std::nextafter(to, -kInfinity);
        case 2: return back;
        case 3: return std::nextafter(back, -kInfinity);
        case 4: return back + 0.01f;
        case 5: return back + 1e-42f;
        case 6: return back - 1e-42f;
        default: return Uniform(random, -2.5f, 2.5f);
    }
}

class MatrixRowWork : public KernelWork {
public:
    static constexpr int32_t kHeight = 7;

    explicit MatrixRowWork(const KernelTrial& t)
        : width_(t.width),
          y_(static_cast<int32_t>(t.seed % kHeight)),
          r1_(static_cast<size_t>(kExpansionFields) * t.width * kHeight, t.offset),
          r0_(static_cast<size_t>(kExpansionFields) * t.width, t.offset + 1),
          flow_(2 * static_cast<size_t>(t.width), t.offset + 2),
          scale_(static_cast<size_t>(t.width), t.offset + 3),
          out_(sizeof(float) * kMatrixFields * static_cast<size_t>(t.width), 4 * static_cast<size_t>(t.offset)) {
        std::minstd_rand random(t.seed * 17 + static_cast<uint32_t>(t.kind));
        const int32_t kind = t.kind == kMatrixSubnormal  ? kSubnormal
                             : t.kind == kMatrixZeros    ? kZeros
                             : t.kind == kMatrixNaN      ? kNaNs
                             : t.kind == kMatrixInfinity ? kInfinities
                                                         : kRandomFloats;
        // Odd seeds of the NaN kind feed a negative quiet NaN with a payload,
        // which the scalar unit passes on as it is and NEON does not.
        const float payloadNaN = std::bit_cast<float>(0xFFC00005u);
        auto value = [&random, kind, &t, payloadNaN](float typical) {
            const float v = Special(random, kind, typical);
            return std::isnan(v) && t.seed % 2 == 1 ? payloadNaN : v;
        };
        // Expansion values: gradients of a few grey levels per pixel,
        // curvatures well below 1.
        const float typical[kExpansionFields] = {3.0f, 3.0f, 0.2f, 0.2f, 0.1f};
        for (size_t i = 0; i < static_cast<size_t>(kExpansionFields) * width_ * kHeight; ++i) {
            const float v = typical[i % kExpansionFields];
            r1_[i] = value(Uniform(random, -v, v));
        }
        for (size_t i = 0; i < static_cast<size_t>(kExpansionFields) * width_; ++i) {
            const float v = typical[i % kExpansionFields];
            r0_[i] = value(Uniform(random, -v, v));
        }
        for (int32_t x = 0; x < width_; ++x) {
            float dx = Uniform(random, -2.5f, 2.5f);
            float dy = Uniform(random, -2.5f, 2.5f);
            if (t.kind == kWholePixels) {
                dx = std::floor(dx);
                dy = random() % 4 == 0 ? 0.0f : std::floor(dy);
            } else if (t.kind == kFarTargets) {
                dx *= 200.0f;
                dy *= 200.0f;
            } else if (t.kind == kBorderTargets) {
                dx = BorderOffset(random, x, width_ - 1);
                dy = BorderOffset(random, y_, kHeight - 1);
            } else if (t.kind == kTinyFlow) {
                // Normal but tiny (the planes are set below): a guard's
                // lower bound must refuse them, for their products with the
                // curvatures are subnormal.
                dx = std::ldexp(Uniform(random, -1.0f, 1.0f), -90 - static_cast<int>(random() % 36));
                dy = std::ldexp(Uniform(random, -1.0f, 1.0f), -90 - static_cast<int>(random() % 36));
            }
            flow_[2 * x] = value(dx);
            flow_[2 * x + 1] = value(dy);
            // The border weights where the plane has them, 1 elsewhere.
            const float weights[] = {1.0f, 0.14f, 0.0196f, 0.4472f, 0.199987844f};
            scale_[x] = random() % 3 == 0 ? weights[random() % 5] : 1.0f;
        }
        // Under a tiny flow, a current image of zeros and a previous one of
        // curvatures alone: ey and ex are then the tiny products, which a
        // unit that flushes them loses.
        if (t.kind == kTinyFlow) {
            for (size_t i = 0; i < static_cast<size_t>(kExpansionFields) * width_ * kHeight; ++i) r1_[i] = 0.0f;
            for (size_t i = 0; i < static_cast<size_t>(kExpansionFields) * width_; ++i) {
                if (i % kExpansionFields == kExpRy || i % kExpansionFields == kExpRx) r0_[i] = 0.0f;
            }
        }
        // Now and then one gradient of a pixel (of either image) far above
        // its kind, so that ey or ex alone passes a guard's upper bound and
        // the system's values the rows' ceiling, while the planes pass their
        // check.
        if (t.kind == kHugeGradients) {
            const size_t pixels[2] = {static_cast<size_t>(width_) * kHeight, static_cast<size_t>(width_)};
            InputBuffer<float>* planes[2] = {&r1_, &r0_};
            for (int32_t p = 0; p < 2; ++p) {
                for (size_t i = 0; i < pixels[p]; ++i) {
                    if (random() % 6 != 0) continue;
                    const float huge = std::ldexp(Uniform(random, 1.0f, 2.0f), 20 + static_cast<int>(random() % 60));
                    const size_t field = random() % 2 == 0 ? kExpRy : kExpRx;
                    (*planes[p])[kExpansionFields * i + field] = random() % 2 == 0 ? huge : -huge;
                }
            }
        }
        // One pixel's gradients subnormal, no flow, and zero gradients
        // around them: the pixel that reads them keeps them in ey, ex and hy,
        // so a plane check that misses any one place of a plane lets a unit
        // that flushes them give another hy. Even seeds put them among the
        // current image's values, at a target inside the plane read with
        // weight 1 (no zeros in that plane, so that a test which first looks
        // for zeros and tiny values alike takes them); odd seeds among the
        // pixel's own fields, the current image's gradients zero.
        if (t.kind == kLoneSubnormal) {
            for (int32_t x = 0; x < width_; ++x) {
                flow_[2 * x] = 0.0f;
                flow_[2 * x + 1] = 0.0f;
            }
            auto zeroGradients = [](InputBuffer<float>& plane, size_t floats) {
                for (size_t i = 0; i < floats; ++i) {
                    if (i % kExpansionFields == kExpRy || i % kExpansionFields == kExpRx) plane[i] = 0.0f;
                }
            };
            const float tiny = kSmallestNormal / 8.0f;
            if (t.seed % 2 == 0 && width_ >= 3) {
                zeroGradients(r0_, static_cast<size_t>(kExpansionFields) * width_);
                const int32_t x = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(width_ - 2));
                float* pixel = &r1_[static_cast<size_t>(kExpansionFields) * (width_ * y_ + x)];
                pixel[kExpRy] = tiny;
                pixel[kExpRx] = tiny;
            } else {
                zeroGradients(r0_, static_cast<size_t>(kExpansionFields) * width_);
                zeroGradients(r1_, static_cast<size_t>(kExpansionFields) * width_ * kHeight);
                const int32_t x = static_cast<int32_t>(random() % static_cast<uint32_t>(width_));
                r0_[static_cast<size_t>(kExpansionFields) * x + kExpRy] = tiny;
                r0_[static_cast<size_t>(kExpansionFields) * x + kExpRx] = tiny;
            }
        }
        // Every other trial leaves a pixel at each end to the row's other calls.
        x0_ = t.seed % 2 == 0 && width_ > 2 ? 1 : 0;
        x1_ = t.seed % 2 == 0 && width_ > 2 ? width_ - 1 : width_;
    }
    // As the flow update calls it: with the set's plane check, where it has
    // one, made on the planes first.
    void Call(const Kernels& k) override {
        const MatrixPlaneCheckKernel check = k.flow.matrixPlaneCheck;
        const bool checked = check != nullptr && check(r1_.data(), kExpansionFields * width_, width_, kHeight) &&
                             check(r0_.data(), kExpansionFields * width_, width_, 1);
        const MatrixRowSource source{r1_.data(), kExpansionFields * width_, width_, kHeight, Checked(checked)};
        claimsFit_ = Holds(
            k.flow.matrixRow(source, r0_.data(), flow_.data(), y_, x0_, x1_, scale_.data() + x0_, out_.As<float>()));
    }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    // Besides the guards: a row that says its values fit keeps its word,
    // every value it wrote in range (below kMatrixValuesCeiling too).
    bool GuardsIntact() const override {
        if (!out_.GuardsIntact()) return false;
        if (!claimsFit_) return true;
        float* out = const_cast<GuardedBuffer&>(out_).As<float>();
        for (int32_t i = kMatrixFields * x0_; i < kMatrixFields * x1_; ++i) {
            if (!FitsMatrixValues(out[i]) || !(std::fabs(out[i]) < kMatrixValuesCeiling) ||
                (out[i] != 0.0f && std::fabs(out[i]) < kMatrixValuesFloor)) {
                return false;
            }
        }
        return true;
    }

private:
    int32_t width_;
    int32_t y_;
    int32_t x0_ = 0;
    int32_t x1_ = 0;
    InputBuffer<float> r1_;
    InputBuffer<float> r0_;
    InputBuffer<float> flow_;
    InputBuffer<float> scale_;
    GuardedBuffer out_;
    bool claimsFit_ = false;
};

// --- flow rows ---------------------------------------------------------------

// Besides the float kinds: stretches of columns whose matrix values are
// exactly zero, as a flat background gives, or whose fields each have a
// binary scale of their own. The scales make what a unit that flushes
// subnormals gets wrong: with tiny scales, column sums near the bottom of the
// normals; with solve scales, which keep every value in the normals, a gyy
// whose values of 2^-100 cancel in the window sums to a scaled sum that is
// subnormal while its product with a large hx is not, a det so large that dx
// and dy are subnormal, and hy and hx exactly zero (a still, textured scene).
// Which values of the flow rows' inputs one is.
enum MatrixRole { kColumnSum, kEntering, kLeaving };

// Edge stretches hold what a test of the slide must refuse: rows of 2^-125
// whose differences are subnormal, subnormal sums on entry that rows which
// enter and leave alike keep, or a NaN with a payload in the entering rows,
// which the scalar unit passes on and NEON does not.
// One NaN: random rows with a single NaN that has a payload, in the sums on
// entry or in a row that enters or leaves, anywhere: every value a test
// leaves out passes it on.
enum FlowRowsKind {
    kTinyStretches = kFloatKinds,
    kEdgeStretches,
    kSolveStretches,
    kZeroStretches,
    kOneNaN,
    kFlowRowsKinds
};
const std::vector<std::string> kFlowRowsKindNames = {"random",         "subnormal",       "zeros",
                                                     "nan",            "infinity",        "tiny stretches",
                                                     "edge stretches", "solve stretches", "zero stretches",
                                                     "one NaN"};

// The binary exponent of each field's values (gyy, gxy, gxx, hy, hx) in a
// column; kTypical outside the stretches, kZero for zeros, kCancelling for
// values c = 2^-100
// that cancel in the first row's column sums: c (the sums on entry 9 c), an
// entering c (1 + j 2^-22) for j < 4 and a leaving 10 c leave j 2^-122. Firm
// scales give magnitudes in [1/2, 1) of theirs, the others any magnitude
// below theirs.
constexpr int32_t kTypical = 1000;
constexpr int32_t kCancelling = -1000;
constexpr int32_t kZero = -2000;
// 2^-125 (1 + j 2^-22) entering, 2^-125 leaving and on entry; and a sum of
// 2^-135 on entry with rows of 2^-5 that enter and leave.
constexpr int32_t kSubnormalChanges = -3000;
constexpr int32_t kSubnormalSums = -4000;
constexpr int32_t kPayloadNaN = -5000;
struct FieldScales {
    std::array<int32_t, kMatrixFields> exponent;
    bool firm;
};

float ScaledValue(std::minstd_rand& random, int32_t exponent, bool firm, MatrixRole role) {
    const float sign = random() % 2 == 0 ? 1.0f : -1.0f;
    if (exponent == kZero) return 0.0f;
    if (exponent == kSubnormalChanges) {
        const float c = std::ldexp(1.0f, -125);
        return role == kEntering ? c + std::ldexp(static_cast<float>(random() % 4), -147) : c;
    }
    if (exponent == kPayloadNaN) {
        return role == kEntering && random() % 8 == 0 ? std::bit_cast<float>(0xFFC00005u) : std::ldexp(1.0f, -5);
    }
    if (exponent == kSubnormalSums) {
        // 9 times this is the sum on entry.
        return role == kColumnSum ? std::ldexp(1.0f, -138) : std::ldexp(1.0f, -5);
    }
    if (exponent == kCancelling) {
        const float c = std::ldexp(1.0f, -100);
        return role == kColumnSum ? c
               : role == kLeaving ? 10.0f * c
                                  : c + std::ldexp(static_cast<float>(random() % 4), -122);
    }
    if (firm) return sign * std::ldexp(Uniform(random, 0.5f, 1.0f), exponent);
    return std::ldexp(Uniform(random, -1.0f, 1.0f), exponent - static_cast<int32_t>(random() % 4));
}

// Runs of 1 to 40 columns, about half of the row in stretches; with solve
// scales or zeros, a first run of 20 to 39 columns.
std::vector<FieldScales> ColumnStretches(std::minstd_rand& random, int32_t width, bool solve, bool zeros,
                                         bool edgeValues) {
    constexpr FieldScales kTypicalScales = {{kTypical, kTypical, kTypical, kTypical, kTypical}, false};
    constexpr FieldScales kPatterns[] = {
        {{kCancelling, -90, 0, 0, 20}, true},  // syy subnormal, syy tx normal
        {{10, -40, 97, -40, -40}, true},       // det near 2^98, dx near 2^-135
        {{0, 0, 0, kZero, kZero}, true},       // hy and hx zero, so nx, ny, dx and dy
    };
    const int32_t exponents[] = {-145, -135, -125, -118, -100, -90, 0, 20, 48};
    std::vector<FieldScales> scales(static_cast<size_t>(width), kTypicalScales);
    // One edge per row: a row with both fails a test for either.
    const int32_t edges[] = {kSubnormalChanges, kSubnormalSums, kPayloadNaN};
    const int32_t edge = edges[random() % 3];
    for (int32_t x = 0; x < width;) {
        // A window that slides in from large values keeps their rounding, so
        // the solve's stretches start at the row's start, where the sums do.
        const bool first = (solve || zeros) && x == 0;
        const int32_t run = (first ? 20 : 1) + static_cast<int32_t>(random() % (first ? 20 : 40));
        FieldScales stretch = kTypicalScales;
        const uint32_t pick = random() % (first ? 2 : 4);
        if (edgeValues) {
            if (pick < 2) stretch.exponent.fill(edge);
        } else if (solve) {
            if (pick < 2) stretch = kPatterns[random() % 3];
        } else if (pick < 2) {
            stretch.exponent.fill(exponents[random() % 4]);  // every field tiny
        } else if (pick == 2) {
            for (int32_t& e : stretch.exponent) e = exponents[random() % 9];
        }
        for (int32_t i = x; i < x + run && i < width; ++i) scales[static_cast<size_t>(i)] = stretch;
        x += run;
    }
    return scales;
}

class FlowRowsWork : public KernelWork {
public:
    explicit FlowRowsWork(const KernelTrial& t)
        : width_(t.width),
          // Windows of 15 and 5; the stretch kinds' seed 2 a window of 17,
          // whose scale 1/289 is below the NEON solve loop's least.
          radius_(t.seed % 3 == 0 ? 2 : (t.kind >= kFloatKinds && t.seed == 2 ? 8 : 7)),
          // Every count from 1 to a full block over the seeds and widths; the
          // default trial (the benchmark's) gets the full block of the frame's
          // flow update.
          rows_(1 + static_cast<int32_t>((t.seed + static_cast<uint32_t>(t.width) + kFlowRowBlock - 2) %
                                         kFlowRowBlock)),
          col_(sizeof(float) * kMatrixFields * static_cast<size_t>(t.width + 2 * (radius_ + 1)),
               4 * static_cast<size_t>(t.offset)),
          flow_(sizeof(float) * 2 * static_cast<size_t>(t.width) * static_cast<size_t>(rows_),
                4 * static_cast<size_t>(t.offset) + 4),
          scratch_(sizeof(float) * kFlowRowsScratchFloats, 4 * static_cast<size_t>(t.offset)),
          seed_(t.seed) {
        std::minstd_rand random(t.seed * 19 + static_cast<uint32_t>(t.kind));
        const size_t rowFloats = static_cast<size_t>(kMatrixFields) * width_;
        // Matrix rows: the squares and products of small curvatures and
        // residuals, some of them negative.
        const bool stretches = t.kind >= kFloatKinds && t.kind != kOneNaN;
        const std::vector<FieldScales> scales =
            stretches ? ColumnStretches(random, width_, t.kind == kSolveStretches, t.kind == kZeroStretches,
                                        t.kind == kEdgeStretches)
                      : std::vector<FieldScales>();
        auto matrixValue = [&random, &t, &scales](size_t i, MatrixRole role) {
            const FieldScales* column = scales.empty() ? nullptr : &scales[i / kMatrixFields];
            if (column != nullptr && column->exponent[i % kMatrixFields] != kTypical) {
                return t.kind == kZeroStretches
                           ? 0.0f
                           : ScaledValue(random, column->exponent[i % kMatrixFields], column->firm, role);
            }
            const float v = (i % kMatrixFields) < 3 ? Uniform(random, 0.0f, 0.05f) : Uniform(random, -0.2f, 0.2f);
            return Special(random, t.kind, (i % kMatrixFields) == 1 ? v - 0.025f : v);
        };
        for (int32_t r = 0; r < 2 * rows_; ++r) {
            matrix_.emplace_back(rowFloats, t.offset + r % 3);
            const MatrixRole role = r < rows_ ? kEntering : kLeaving;
            for (size_t i = 0; i < rowFloats; ++i) matrix_.back()[i] = matrixValue(i, role);
        }
        float* col = Col();
        for (size_t i = 0; i < rowFloats; ++i) col[i] = 9.0f * matrixValue(i, kColumnSum);
        if (t.kind == kOneNaN) {
            const size_t at = random() % rowFloats;
            const size_t row = random() % (matrix_.size() + 1);
            (row == matrix_.size() ? col : matrix_[row].data())[at] = std::bit_cast<float>(0xFFC00005u);
        }
        for (int32_t r = 0; r < rows_; ++r) {
            entering_[r] = matrix_[static_cast<size_t>(r)].data();
            // Leaving rows that entered before: some rows leave twice, as the
            // first row does near the top.
            leaving_[r] = matrix_[static_cast<size_t>(rows_ + r / 2)].data();
            flowRows_[r] = flow_.As<float>() + 2 * static_cast<size_t>(width_) * r;
        }
        for (size_t i = 0; i < rowFloats; ++i) {
            inputsFit_ = inputsFit_ && FitsMatrixValues(col[i]);
            for (int32_t r = 0; r < rows_; ++r) {
                inputsFit_ = inputsFit_ && FitsMatrixValues(entering_[r][i]) && FitsMatrixValues(leaving_[r][i]);
            }
        }
    }
    // With inputs that fit, the rows fact says so for seeds 1 and 2 (the trusted
    // path) and not for seed 3 (the guarded one on the same kind of data).
    void Call(const Kernels& k) override {
        const FlowRowsJob job{Col(), entering_, leaving_, flowRows_, rows_, width_, radius_,
                              1.0f / static_cast<float>((2 * radius_ + 1) * (2 * radius_ + 1)),
                              scratch_.As<float>(), inputsFit_ && seed_ != 3 ? RangeFact::kHolds : RangeFact::kUnknown};
        k.flow.flowRows(job);
    }
    // The flow rows and the column sums of the last row; the cells around
    // the sums are the kernel's scratch.
    std::vector<uint8_t> Output() const override {
        const std::vector<uint8_t> col = col_.All();
        const size_t begin = GuardedBuffer::kGuardBytes + sizeof(float) * kMatrixFields * (radius_ + 1);
        return Joined({flow_.All(), std::vector<uint8_t>(col.begin() + static_cast<ptrdiff_t>(begin),
                                                         col.begin() + static_cast<ptrdiff_t>(
                                                                           begin + sizeof(float) * kMatrixFields *
                                                                                       width_))});
    }
    bool GuardsIntact() const override {
        return col_.GuardsIntact() && flow_.GuardsIntact() && scratch_.GuardsIntact();
    }

private:
    float* Col() { return col_.As<float>() + kMatrixFields * (radius_ + 1); }

    int32_t width_;
    int32_t radius_;
    int32_t rows_;
    GuardedBuffer col_;
    GuardedBuffer flow_;
    GuardedBuffer scratch_;  // the kernel's, never compared
    std::vector<InputBuffer<float>> matrix_;
    const float* entering_[kFlowRowBlock] = {};
    const float* leaving_[kFlowRowBlock] = {};
    float* flowRows_[kFlowRowBlock] = {};
    uint32_t seed_ = 0;
    bool inputsFit_ = true;
};

template <typename Work>
std::unique_ptr<KernelWork> Make(const KernelTrial& t) {
    return std::make_unique<Work>(t);
}

}  // namespace

std::vector<KernelCase> FlowKernelCases() {
    return {
        {"BlurRow",
         {"random", "subnormal", "extremes", "nan", "infinity"},
         Make<BlurRowWork>,
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.blurRow); }},
        {"BlurColumn", kFloatKindNames, Make<BlurColumnWork>,
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.blurColumn); }},
        {"BlurPasses", kPassesKindNames, Make<BlurPassesWork>,
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.blurColumn); }},
        {"ResizeRow", kResampleKindNames,
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> { return std::make_unique<ResampleWork>(t, false); },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.resizeRow); }},
        {"ResizeFlowRow", kResampleKindNames,
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> { return std::make_unique<ResampleWork>(t, true); },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.resizeFlowRow); }},
        {"ExpansionRow", kFloatKindNames, Make<ExpansionRowWork>,
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.expansionRow); }},
        {"MatrixRow", kMatrixKindNames, Make<MatrixRowWork>,
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.matrixRow); }},
        {"FlowRows", kFlowRowsKindNames, Make<FlowRowsWork>,
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.flow.flowRows); }},
    };
}

}  // namespace upflow::testing
