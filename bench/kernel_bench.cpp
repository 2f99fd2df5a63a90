// One benchmark per row kernel and per set this machine runs, from the same
// table as the exactness harness: a 480-pixel row of random input, as on a
// frame. A set without a twin of a kernel is left out (it would time the
// reference again).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "kernels/kernel_dispatch.h"
#include "testing/kernel_table.h"

namespace upflow {
namespace {

void RunKernel(benchmark::State& state, std::shared_ptr<testing::KernelWork> work, Kernels kernels,
               int32_t width) {
    for (auto _ : state) {
        work->Call(kernels);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * width);
}

bool RegisterKernelBenchmarks() {
    const Kernels reference = KernelsFor(KernelSet::kReference);
    for (const testing::KernelCase& c : testing::AllKernelCases()) {
        for (KernelSet set : {KernelSet::kReference, KernelSet::kSse2, KernelSet::kAvx2, KernelSet::kNeon}) {
            if (!KernelSetRuns(set)) continue;
            const Kernels kernels = KernelsFor(set);
            if (set != KernelSet::kReference && c.entry(kernels) == c.entry(reference)) continue;
            const testing::KernelTrial trial{};
            std::shared_ptr<testing::KernelWork> work(c.make(trial));
            const std::string name = "BM_" + c.name + "/" + KernelSetName(set);
            benchmark::RegisterBenchmark(name.c_str(), RunKernel, work, kernels, trial.width);
        }
    }
    return true;
}

const bool gRegistered = RegisterKernelBenchmarks();

}  // namespace
}  // namespace upflow
