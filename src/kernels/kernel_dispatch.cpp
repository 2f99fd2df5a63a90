/*
 * Chooses a kernel set and keeps its function table in one process-wide static. The first access
 * makes the choice, from the environment or else from what the machine supports, and later reads
 * return the same object. A switch overwrites that object in place, so a reference obtained
 * earlier from ActiveKernels sees the new table.
 */
#include "kernels/kernel_dispatch.h"

#include <cstdlib>
#include <cstring>

#if defined(UPFLOW_NEON_KERNELS)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace upflow {
namespace {

// The sets that can be asked for by name; a set left out here cannot be picked through the
// environment.
constexpr KernelSet kAllSets[] = {KernelSet::kReference, KernelSet::kSse2, KernelSet::kAvx2,
                                  KernelSet::kNeon};
// From the most capable down: the first one the machine runs is the default.
constexpr KernelSet kPreferred[] = {KernelSet::kAvx2, KernelSet::kSse2, KernelSet::kNeon};

bool Compiled(KernelSet set) {
    switch (set) {
        case KernelSet::kReference:
            return true;
        case KernelSet::kSse2:
        case KernelSet::kAvx2:
#if defined(UPFLOW_X86_KERNELS)
            return true;
#else
            return false;
#endif
        case KernelSet::kNeon:
#if defined(UPFLOW_NEON_KERNELS)
            return true;
#else
            return false;
#endif
    }
    return false;
}

// A name that is unknown, or whose set cannot run here, falls through to the default choice
// without an error.
KernelSet ChooseSet() {
    const char* wanted = std::getenv("UPFLOW_KERNELS");
    if (wanted != nullptr) {
        for (KernelSet set : kAllSets) {
            if (std::strcmp(wanted, KernelSetName(set)) == 0 && KernelSetRuns(set)) return set;
        }
    }
    for (KernelSet set : kPreferred) {
        if (KernelSetRuns(set)) return set;
    }
    return KernelSet::kReference;
}

struct ActiveTable {
    KernelSet set = KernelSet::kReference;
    Kernels kernels;
};

// The static local is initialised on the first call only, so a later change to the environment
// variable has no effect.
ActiveTable& Active() {
    static ActiveTable table = [] {
        ActiveTable t;
        t.set = ChooseSet();
        t.kernels = KernelsFor(t.set);
        return t;
    }();
    return table;
}

}  // namespace

// The build is tested before the machine: an AVX2 processor still gives false when the x86 twins
// were not compiled in.
bool KernelSetRuns(KernelSet set) {
    if (!Compiled(set)) return false;
    switch (set) {
        case KernelSet::kReference:
            return true;
#if defined(UPFLOW_X86_KERNELS)
        case KernelSet::kSse2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("sse2");
        case KernelSet::kAvx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#endif
#if defined(UPFLOW_NEON_KERNELS)
        case KernelSet::kNeon:
            return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#endif
        default:
            return false;
    }
}

const Kernels& ActiveKernels() { return Active().kernels; }

KernelSet ActiveKernelSet() { return Active().set; }

Kernels KernelsFor(KernelSet set) {
    // This tests the build, not the processor, so a caller that means to run the table must check
    // KernelSetRuns first, as UseKernelSet does.
    if (!Compiled(set)) set = KernelSet::kReference;
    Kernels kernels;
    FillSegmentationKernels(set, kernels.segmentation);
    FillFlowKernels(set, kernels.flow);
    FillPlaneKernels(set, kernels.plane);
    return kernels;
}

bool UseKernelSet(KernelSet set) {
    if (!KernelSetRuns(set)) return false;
    ActiveTable& table = Active();
    table.set = set;
    table.kernels = KernelsFor(set);
    return true;
}

void UseKernelTable(KernelSet set, const Kernels& kernels) {
    ActiveTable& table = Active();
    table.set = set;
    table.kernels = kernels;
}

// Members initialise in declaration order, so the set and table are copied before UseKernelSet
// overwrites them.
ScopedKernelSet::ScopedKernelSet(KernelSet set)
    : beforeSet_(ActiveKernelSet()), before_(ActiveKernels()), taken_(UseKernelSet(set)) {}

ScopedKernelSet::ScopedKernelSet(KernelSet set, const Kernels& kernels)
    : beforeSet_(ActiveKernelSet()), before_(ActiveKernels()), taken_(true) {
    UseKernelTable(set, kernels);
}

// Restoring the saved copy, rather than rebuilding from the set, also brings back a custom table.
// Nested scopes must end in reverse order.
ScopedKernelSet::~ScopedKernelSet() { UseKernelTable(beforeSet_, before_); }

const char* KernelSetName(KernelSet set) {
    switch (set) {
        case KernelSet::kReference:
            return "reference";
        case KernelSet::kSse2:
            return "sse2";
        case KernelSet::kAvx2:
            return "avx2";
        case KernelSet::kNeon:
            return "neon";
    }
    return "unknown";
}

}  // namespace upflow
