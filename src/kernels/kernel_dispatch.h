// The one place that chooses the row kernels: every stage fetches its table
// here once per call and runs its hot loops through it.
//
// Each hot loop has a scalar reference (`...Reference`, in
// <family>_reference.cpp) and, where it pays, twins for SSE2 and AVX2
// (x86-64) or NEON (32-bit ARM), one file per family and set in x86/ and
// neon/ (README.md). Every twin gives the reference's bits exactly; tests/kernels/kernel_exactness_test.cpp
// checks that for every kernel and every set the machine runs.
#pragma once

#include "kernels/kernel_set.h"
#include "kernels/plane_kernels.h"
#include "kernels/flow_kernels.h"
#include "kernels/mask_kernels.h"

namespace upflow {

struct Kernels {
    SegmentationKernels segmentation;
    FlowKernels flow;
    PlaneKernels plane;
};

// True when this build has the set and this machine can run it (x86: the
// CPU's feature flags; ARM: NEON in the kernel's hardware capabilities).
bool KernelSetRuns(KernelSet set);

// The table in use, chosen once at first use: the best set the machine runs,
// or the references when the environment has UPFLOW_KERNELS=reference (the
// test command runs the whole suite both ways). UPFLOW_KERNELS may also name
// a set ("sse2", "avx2", "neon") for measurements; a set the machine cannot
// run is not taken.
const Kernels& ActiveKernels();
KernelSet ActiveKernelSet();

// The table of one set: its twins, the twins of the sets it includes (AVX2
// includes SSE2), and the references everywhere else. A set this build does
// not have gives the references alone.
Kernels KernelsFor(KernelSet set);

// For tests and benchmarks: makes `set` the active table. Returns false, and
// changes nothing, when the machine cannot run it. Tests switch through
// ScopedKernelSet, which puts the table before back.
bool UseKernelSet(KernelSet set);

// For programs that watch the kernels at work (bench/arm/kernel_census.cpp):
// makes `kernels` the active table, reported as `set`. The product never calls
// it; its table is the one chosen at first use.
void UseKernelTable(KernelSet set, const Kernels& kernels);

// For tests and benchmarks: the active table switched for a scope; the set
// and table before are put back when the scope ends, however it ends (a
// failed assertion that returns early included).
class ScopedKernelSet {
public:
    // Takes `set` when the machine runs it (Taken()); else changes nothing.
    explicit ScopedKernelSet(KernelSet set);
    // Takes `kernels`, reported as `set` (a table that counts its calls).
    ScopedKernelSet(KernelSet set, const Kernels& kernels);
    ~ScopedKernelSet();
    ScopedKernelSet(const ScopedKernelSet&) = delete;
    ScopedKernelSet& operator=(const ScopedKernelSet&) = delete;
    bool Taken() const { return taken_; }

private:
    KernelSet beforeSet_;
    Kernels before_;
    bool taken_;
};

// "reference", "sse2", "avx2", "neon".
const char* KernelSetName(KernelSet set);

}  // namespace upflow
