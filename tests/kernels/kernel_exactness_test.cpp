// Every twin of every row kernel, in every set this machine runs, gives the
// reference's bits: the same output bytes, and no byte written outside them.
// Driven by the kernel table (tests/testing/kernel_table.h): widths 1 to 33,
// a few past two and three vectors, and 480; starts off every alignment; each
// case's random and adversarial input kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/kernel_dispatch.h"
#include "testing/kernel_table.h"

namespace upflow {
namespace {

using testing::KernelCase;
using testing::KernelTrial;

constexpr KernelSet kTwinSets[] = {KernelSet::kSse2, KernelSet::kAvx2, KernelSet::kNeon};
constexpr int32_t kOffsets[] = {0, 1, 3, 6};
constexpr uint32_t kSeeds[] = {1, 2, 3};

std::vector<KernelTrial> Trials(const KernelCase& c) {
    std::vector<KernelTrial> trials;
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 33; ++w) widths.push_back(w);
    // Past two and three vectors of every width, and the frame's width.
    for (int32_t w : {47, 64, 65, 97, 100, 479, 480}) widths.push_back(w);
    for (int32_t width : widths) {
        for (int32_t offset : kOffsets) {
            for (int32_t kind = 0; kind < static_cast<int32_t>(c.kinds.size()); ++kind) {
                for (uint32_t seed : kSeeds) trials.push_back(KernelTrial{width, offset, kind, seed});
            }
        }
    }
    return trials;
}

std::string Describe(const KernelCase& c, const KernelTrial& t) {
    return c.name + ", width " + std::to_string(t.width) + ", offset " + std::to_string(t.offset) +
           ", " + c.kinds[static_cast<size_t>(t.kind)] + ", seed " + std::to_string(t.seed);
}

class KernelExactness : public ::testing::TestWithParam<KernelCase> {};

// The reference itself writes its outputs and nothing around them.
TEST_P(KernelExactness, ReferenceWritesOnlyItsOutputs) {
    const KernelCase& c = GetParam();
    const Kernels reference = KernelsFor(KernelSet::kReference);
    for (const KernelTrial& trial : Trials(c)) {
        auto work = c.make(trial);
        work->Call(reference);
        ASSERT_TRUE(work->GuardsIntact()) << Describe(c, trial);
    }
}

TEST_P(KernelExactness, TwinsGiveTheReferenceBits) {
    const KernelCase& c = GetParam();
    const Kernels reference = KernelsFor(KernelSet::kReference);
    int32_t twinsSeen = 0;
    for (KernelSet set : kTwinSets) {
        if (!KernelSetRuns(set)) continue;
        const Kernels twins = KernelsFor(set);
        if (c.entry(twins) == c.entry(reference)) continue;  // this set has no twin of it
        ++twinsSeen;
        SCOPED_TRACE(KernelSetName(set));
        for (const KernelTrial& trial : Trials(c)) {
            auto expected = c.make(trial);
            auto actual = c.make(trial);
            expected->Call(reference);
            actual->Call(twins);
            const std::vector<uint8_t> want = expected->Output();
            const std::vector<uint8_t> have = actual->Output();
            if (have != want) {
                size_t at = 0;
                while (at < have.size() && have[at] == want[at]) ++at;
                FAIL() << Describe(c, trial) << ": byte " << at << " of the output with its guards is "
                       << int{have[at]} << ", the reference's " << int{want[at]};
            }
            ASSERT_TRUE(actual->GuardsIntact()) << Describe(c, trial);
        }
    }
    RecordProperty("twins", twinsSeen);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelExactness, ::testing::ValuesIn(testing::AllKernelCases()),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace upflow
