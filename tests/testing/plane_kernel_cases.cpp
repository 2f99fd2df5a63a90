// The plane clear and copy in the kernel table.
#include <cstring>
#include <limits>
#include <random>

#include "testing/kernel_table.h"

namespace upflow::testing {
namespace {

// A clear of `width` floats that held random bits, NaNs, infinities or
// subnormals before.
class ClearWork : public KernelWork {
public:
    // count_ is declared before out_, so it is already set when the buffer's size is computed from
    // it. The offset counts floats: 3 starts the elements 12 bytes past the boundary.
    explicit ClearWork(const KernelTrial& t)
        : count_(static_cast<size_t>(t.width)), out_(sizeof(float) * count_, sizeof(float) * static_cast<size_t>(t.offset)) {
        std::minstd_rand random(t.seed);
        float* data = out_.As<float>();
        for (size_t i = 0; i < count_; ++i) {
            float value = 0.0f;
            switch (t.kind) {
                case 0: {
                    // The generator's values stay below 2^31, so the top bit would always be
                    // clear. Multiplying by an odd constant modulo 2^32 lets the sign bit vary
                    // too.
                    const uint32_t bits = static_cast<uint32_t>(random()) * 2654435761u;
                    std::memcpy(&value, &bits, sizeof value);
                    break;
                }
                case 1:
                    value = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                       : -std::numeric_limits<float>::infinity();
                    break;
                default:
                    // One to seven times the smallest subnormal, cycling with the index: i = 9
                    // gives 3 times.
                    value = std::numeric_limits<float>::denorm_min() * static_cast<float>(1 + i % 7);
                    break;
            }
            data[i] = value;
        }
    }
    void Call(const Kernels& k) override { k.plane.clearFloats(out_.As<float>(), count_); }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    size_t count_;
    GuardedBuffer out_;
};

// Copies random bytes between buffers whose offsets differ unless the trial's offset is a multiple
// of 4. Offset 3 starts the source 3 bytes into its allocation and the output 3 * 5 % 16 = 15
// bytes past a 64-byte boundary.
class CopyWork : public KernelWork {
public:
    // Kind 1 takes 67 rows' worth in one call, so width 480 gives 32160 bytes.
    explicit CopyWork(const KernelTrial& t)
        : count_(static_cast<size_t>(t.width) * (t.kind == 1 ? 67 : 1)),
          from_(count_, t.offset),
          out_(count_, static_cast<size_t>(t.offset) * 5 % 16) {
        std::minstd_rand random(t.seed);
        for (size_t i = 0; i < count_; ++i) from_[i] = static_cast<uint8_t>(random());
    }
    void Call(const Kernels& k) override { k.plane.copyBytes(out_.As<uint8_t>(), from_.data(), count_); }
    std::vector<uint8_t> Output() const override { return out_.All(); }
    bool GuardsIntact() const override { return out_.GuardsIntact(); }

private:
    size_t count_;
    InputBuffer<uint8_t> from_;
    GuardedBuffer out_;
};

}  // namespace

// A kind's position in its list is the t.kind that the constructors test, so the names must keep
// the order of the branches there.
std::vector<KernelCase> PlaneKernelCases() {
    return {
        {"ClearFloats",
         {"random bits", "NaN and infinity", "subnormals"},
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> { return std::make_unique<ClearWork>(t); },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.plane.clearFloats); }},
        {"CopyBytes",
         {"random", "long"},
         [](const KernelTrial& t) -> std::unique_ptr<KernelWork> { return std::make_unique<CopyWork>(t); },
         [](const Kernels& k) { return reinterpret_cast<const void*>(k.plane.copyBytes); }},
    };
}

}  // namespace upflow::testing
