// Processing a frame must not touch the heap: the process runs for months on
// a small device, and every plane and list it needs is allocated up front.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pipeline/frame_driver.h"
#include "pipeline/pipeline.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void Count() {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

// C allocations made by the pipeline's own code: the test program links with
// --wrap for these three, so calls from the library come here first.
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
void* __wrap_malloc(size_t size) {
    Count();
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    Count();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
    Count();
    return __real_realloc(pointer, size);
}
}

// The replacement pair below is malloc/free underneath; GCC cannot see that
// across the replacement and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
    Count();
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace upflow {
namespace {

PipelineContext context;

TEST(Allocation, NoHeapAllocationPerProcessedFrame) {
    InitPipeline(context);
    ResultBlock results{};
    ExclusionZone zones[UPFLOW_ZONE_COUNT] = {};
    zones[0] = ExclusionZone{1, 400, 0, 479, 271, 0};
    std::vector<uint8_t> frames[3];
    for (int f = 0; f < 3; ++f) {
        frames[f].assign(kFramePixels, 60);
        // A textured block moving up by 3 rows a frame, another moving sideways.
        for (int y = 0; y < 50; ++y) {
            for (int x = 0; x < 30; ++x) {
                frames[f][(150 - 3 * f + y) * kFrameWidth + 200 + x] =
                    static_cast<uint8_t>(100 + (x * 37 + y * 23) % 120);
                frames[f][(60 + y) * kFrameWidth + 50 + 4 * f + x] =
                    static_cast<uint8_t>(90 + (x * 13 + y * 41) % 130);
            }
        }
    }
    FrameTrace trace;
    allocations = 0;
    counting = true;
    for (int round = 0; round < 4; ++round) {
        for (const std::vector<uint8_t>& frame : frames) {
            ProcessFrame(frame.data(), context, &results, 3, 8, zones, 0,
                         round == 3 ? &trace : nullptr);
        }
    }
    counting = false;
    EXPECT_GT(trace.detectionCount, 0) << "the frames must exercise the flow stages";
    EXPECT_EQ(allocations.load(), 0);
}

TEST(Allocation, CounterSeesAllocations) {
    // Guards the test above against a counter that cannot count.
    allocations = 0;
    counting = true;
    auto* p = new int(3);
    void* q = std::malloc(16);
    counting = false;
    delete p;
    std::free(q);
    EXPECT_GE(allocations.load(), 1);
}

}  // namespace
}  // namespace upflow
