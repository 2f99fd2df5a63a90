// The one dispatch place: which set is chosen, and what the switches do.
#include "kernels/kernel_dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace upflow {
namespace {

// The loops below visit exactly these sets, and the environment check accepts only their names, so
// a set left out here goes untested and its name counts as unknown.
constexpr KernelSet kAllSets[] = {KernelSet::kReference, KernelSet::kSse2, KernelSet::kAvx2,
                                  KernelSet::kNeon};

// The first set that runs wins, so the order of the list is the order of preference: a machine
// that runs both AVX2 and SSE2 yields kAvx2. The references are the fallback when none of the
// three runs.
KernelSet BestRunningSet() {
    for (KernelSet set : {KernelSet::kAvx2, KernelSet::kSse2, KernelSet::kNeon}) {
        if (KernelSetRuns(set)) return set;
    }
    return KernelSet::kReference;
}

// The test command runs the whole suite again with UPFLOW_KERNELS=reference:
// that run must really be on the references, or it proves nothing.
TEST(KernelDispatch, ChoosesTheBestSetUnlessTheEnvironmentAsks) {
    const char* wanted = std::getenv("UPFLOW_KERNELS");
    if (wanted != nullptr) {
        bool known = false;
        for (KernelSet set : kAllSets) known = known || std::strcmp(wanted, KernelSetName(set)) == 0;
        // Stops the test here, because a misspelt name that left the best set active would
        // otherwise pass the last check below.
        ASSERT_TRUE(known) << "UPFLOW_KERNELS=" << wanted << " names no kernel set";
        if (std::strcmp(wanted, "reference") == 0) {
            EXPECT_EQ(ActiveKernelSet(), KernelSet::kReference);
            return;
        }
    }
    // A named set is taken when the machine runs it; otherwise the best one is.
    const KernelSet active = ActiveKernelSet();
    // Only a request can explain an active set other than the best. With the SSE2 set named on an
    // AVX2 machine, the active set differs from kAvx2 and must bear the wanted name; a named set
    // that cannot run has to end in the second branch.
    if (wanted != nullptr && active != BestRunningSet()) {
        EXPECT_STREQ(KernelSetName(active), wanted);
    } else {
        EXPECT_EQ(active, BestRunningSet());
    }
}

TEST(KernelDispatch, ReferenceRunsEverywhereAndTheBuildDecidesTheTwins) {
    EXPECT_TRUE(KernelSetRuns(KernelSet::kReference));
#if defined(UPFLOW_REFERENCE_KERNELS)
    for (KernelSet set : kAllSets) {
        EXPECT_EQ(KernelSetRuns(set), set == KernelSet::kReference) << KernelSetName(set);
    }
#elif defined(__x86_64__)
    EXPECT_TRUE(KernelSetRuns(KernelSet::kSse2)) << "SSE2 is part of x86-64";
    EXPECT_FALSE(KernelSetRuns(KernelSet::kNeon));
#elif defined(__arm__)
    EXPECT_FALSE(KernelSetRuns(KernelSet::kSse2));
    EXPECT_FALSE(KernelSetRuns(KernelSet::kAvx2));
#endif
}

TEST(KernelDispatch, UseKernelSetSwitchesAndRefusesWhatCannotRun) {
    // Puts the starting set back on leaving the test, since the loop ends on whichever set was
    // last accepted.
    const ScopedKernelSet restore(ActiveKernelSet());
    for (KernelSet set : kAllSets) {
        SCOPED_TRACE(KernelSetName(set));
        // Read anew on each pass, as earlier passes have switched sets. Where kAvx2 was just
        // accepted and kNeon is refused, kAvx2 must stay active.
        const KernelSet current = ActiveKernelSet();
        if (KernelSetRuns(set)) {
            EXPECT_TRUE(UseKernelSet(set));
            EXPECT_EQ(ActiveKernelSet(), set);
            const Kernels expected = KernelsFor(set);
            // Comparing function pointers shows that the table changed along with the reported
            // set.
            EXPECT_EQ(ActiveKernels().segmentation.differenceRow, expected.segmentation.differenceRow);
            EXPECT_EQ(ActiveKernels().segmentation.majorityRow, expected.segmentation.majorityRow);
            EXPECT_EQ(ActiveKernels().segmentation.dilateRow, expected.segmentation.dilateRow);
        } else {
            EXPECT_FALSE(UseKernelSet(set));
            EXPECT_EQ(ActiveKernelSet(), current);
        }
    }
}

// A scoped switch puts back the set and the very table it found, a table of
// the caller's included, also from inside another scoped switch.
TEST(KernelDispatch, ScopedKernelSetPutsBackTheTableItFound) {
    const KernelSet outerSet = ActiveKernelSet();
    const Kernels outer = ActiveKernels();
    {
        Kernels own = KernelsFor(KernelSet::kReference);
        own.plane.copyBytes = nullptr;  // a table no set has
        // This form takes the label and the table as given, so kNeon is reported even on x86-64.
        // No kernel may be called while copyBytes is null.
        const ScopedKernelSet custom(KernelSet::kNeon, own);
        EXPECT_EQ(ActiveKernelSet(), KernelSet::kNeon);
        EXPECT_EQ(ActiveKernels().plane.copyBytes, nullptr);
        {
            const ScopedKernelSet reference(KernelSet::kReference);
            EXPECT_TRUE(reference.Taken());
            EXPECT_EQ(ActiveKernelSet(), KernelSet::kReference);
            EXPECT_EQ(ActiveKernels().plane.copyBytes, KernelsFor(KernelSet::kReference).plane.copyBytes);
        }
        EXPECT_EQ(ActiveKernelSet(), KernelSet::kNeon);
        // Tells a saved table from one rebuilt by KernelsFor(kNeon), whose copyBytes is not null.
        EXPECT_EQ(ActiveKernels().plane.copyBytes, nullptr);
    }
    EXPECT_EQ(ActiveKernelSet(), outerSet);
    EXPECT_EQ(ActiveKernels().flow.matrixRow, outer.flow.matrixRow);
    EXPECT_EQ(ActiveKernels().plane.copyBytes, outer.plane.copyBytes);
}

// Sets this machine cannot run are checked too, which works because the pointers are only compared
// and never called.
TEST(KernelDispatch, EveryTableIsComplete) {
    for (KernelSet set : kAllSets) {
        SCOPED_TRACE(KernelSetName(set));
        const Kernels k = KernelsFor(set);
        EXPECT_NE(k.segmentation.differenceRow, nullptr);
        EXPECT_NE(k.segmentation.majorityRow, nullptr);
        EXPECT_NE(k.segmentation.dilateRow, nullptr);
        EXPECT_NE(k.segmentation.firstSet, nullptr);
        EXPECT_NE(k.plane.clearFloats, nullptr);
        EXPECT_NE(k.plane.copyBytes, nullptr);
    }
}

}  // namespace
}  // namespace upflow
