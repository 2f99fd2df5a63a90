// libFuzzer target: several frames in a row through ProcessFrame, with
// arbitrary pixels, parameter bytes, zones and clock seconds, as a capture
// process could put them into the segment. Everything a frame reads comes from
// the input; after every frame the published results, the detections and the
// tracking lists must be within their bounds, the frame must be untouched and
// the previous-frame plane must hold a copy of it.
//
// A hostile capture side does not stop at the bytes it hands over: it may
// rewrite the frame, the zones and the parameter bytes of a slot while upflowd
// works on it. A frame may ask for that; a second thread then plays the
// capture side and rewrites those bytes over and over, from just before the
// parameters are read until the frame is done. What such a frame computes is
// whatever the reads happened to see, so only the bounds are checked for it;
// the sanitizers watch every access. The interleaving is the scheduler's, so
// a crash found this way may need a few runs to reproduce.
//
// Input, read front to back (missing bytes read as 0):
//   frame count (2..8), the first clock second (any int32), then per frame:
//   holdSeconds, sensitivity, clearMask, a clock step (int8: the clock may go
//   back), a flag byte (bit 0: new zones follow, 8 x 12 bytes as in the
//   segment; bit 1: the capture side rewrites this slot while it is
//   processed), the background texture (1..512 bytes tiled with a row length
//   of 1..480), up to 12 rectangles (x, y, width, height, grey level and a
//   texture style), and with bit 1 set, 1..8 rewrites (see ReadRewrites).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/frame_driver.h"
#include "pipeline/pipeline.h"

namespace {

upflow::PipelineContext context;
int32_t fuzzSeconds = 0;

int32_t FuzzClock() { return fuzzSeconds; }

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool InsideFrame(const ObjectRect& box) {
    return box.x >= 0 && box.y >= 0 && box.width >= 0 && box.height >= 0 &&
           int64_t{box.x} + box.width <= upflow::kFrameWidth &&
           int64_t{box.y} + box.height <= upflow::kFrameHeight;
}

void DrawFrame(FuzzedDataProvider& input, uint8_t* frame) {
    const std::vector<uint8_t> texture = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(1, 512));
    const int32_t row = input.ConsumeIntegralInRange(1, upflow::kFrameWidth);
    if (texture.empty()) {
        std::memset(frame, 0, upflow::kFramePixels);
    } else {
        for (int32_t y = 0; y < upflow::kFrameHeight; ++y) {
            for (int32_t x = 0; x < upflow::kFrameWidth; ++x) {
                frame[y * upflow::kFrameWidth + x] =
                    texture[static_cast<size_t>(y * row + x % row) % texture.size()];
            }
        }
    }
    const int32_t rectangles = input.ConsumeIntegralInRange(0, 12);
    for (int32_t r = 0; r < rectangles; ++r) {
        const int32_t x0 = input.ConsumeIntegralInRange(0, upflow::kFrameWidth - 1);
        const int32_t y0 = input.ConsumeIntegralInRange(0, upflow::kFrameHeight - 1);
        const int32_t x1 = std::min(upflow::kFrameWidth, x0 + input.ConsumeIntegralInRange(1, 200));
        const int32_t y1 = std::min(upflow::kFrameHeight, y0 + input.ConsumeIntegralInRange(1, 200));
        const uint8_t grey = input.ConsumeIntegral<uint8_t>();
        // A texture that moves with the rectangle, so the flow has something
        // to follow: cells of 1 or 4 pixels, amplitude 0 (flat) to 127.
        const uint8_t style = input.ConsumeIntegral<uint8_t>();
        const uint32_t amplitude = style & 0x7Fu;
        const int32_t cell = (style & 0x80u) != 0 ? 4 : 1;
        for (int32_t y = y0; y < y1; ++y) {
            for (int32_t x = x0; x < x1; ++x) {
                const uint32_t u = static_cast<uint32_t>((x - x0) / cell);
                const uint32_t v = static_cast<uint32_t>((y - y0) / cell);
                const uint32_t hash = ((u * 73856093u) ^ (v * 19349663u)) >> 13;
                frame[y * upflow::kFrameWidth + x] =
                    static_cast<uint8_t>(grey + (((hash & 0xFFu) * amplitude) >> 8));
            }
        }
    }
}

// One rewrite the hostile capture side repeats while the slot is in work.
struct Rewrite {
    enum Kind : uint8_t { kFrameRect, kZone, kParameter } kind = kFrameRect;
    int32_t x = 0, y = 0, width = 0, height = 0;  // kFrameRect, inside the frame
    int32_t index = 0;                              // zone 0..7 or parameter 0..2
    uint8_t bytes[sizeof(ExclusionZone)] = {};     // grey level / zone bytes / parameter
};

// Where the capture side writes: the slot's frame, the zones and the three
// parameter bytes, as they lie in the segment.
struct SlotBytes {
    uint8_t* frame = nullptr;
    ExclusionZone* zones = nullptr;
    uint8_t parameters[3] = {};  // holdSeconds, sensitivity, clearMask
};

void StoreByte(uint8_t* byte, uint8_t value) { __atomic_store_n(byte, value, __ATOMIC_RELAXED); }

void ApplyRewrite(const Rewrite& rewrite, SlotBytes& slot, uint8_t flip) {
    switch (rewrite.kind) {
        case Rewrite::kFrameRect:
            for (int32_t y = rewrite.y; y < rewrite.y + rewrite.height; ++y) {
                for (int32_t x = rewrite.x; x < rewrite.x + rewrite.width; ++x) {
                    StoreByte(slot.frame + y * upflow::kFrameWidth + x, rewrite.bytes[0] ^ flip);
                }
            }
            break;
        case Rewrite::kZone: {
            auto* zone = reinterpret_cast<uint8_t*>(slot.zones + rewrite.index);
            for (size_t i = 0; i < sizeof(ExclusionZone); ++i) {
                StoreByte(zone + i, rewrite.bytes[i] ^ flip);
            }
            break;
        }
        case Rewrite::kParameter:
            StoreByte(slot.parameters + rewrite.index, rewrite.bytes[0] ^ flip);
            break;
    }
}

// The capture side's thread. It sleeps until a frame is armed, then applies
// the frame's rewrites in turn, each pass with other values, until disarmed.
struct HostileWriter {
    std::atomic<int32_t> armed{0};   // 1 while the slot is in work
    std::atomic<int32_t> passes{0};  // passes begun since arming
    std::atomic<int32_t> idle{1};    // 1 once no more writes can come
    Rewrite rewrites[8];
    int32_t count = 0;
    SlotBytes* slot = nullptr;

    void Run() {
        for (;;) {
            armed.wait(0, std::memory_order_acquire);
            for (uint8_t flip = 0; armed.load(std::memory_order_acquire) != 0; flip ^= 0x5A) {
                passes.fetch_add(1, std::memory_order_release);
                for (int32_t i = 0; i < count; ++i) {
                    ApplyRewrite(rewrites[i], *slot, flip);
                }
            }
            idle.store(1, std::memory_order_release);
            idle.notify_one();
        }
    }
};

// How much of the run the capture side spent rewriting slots in work,
// printed at exit: passes well above frames show the rewrites overlapped
// the processing rather than ending before it began.
std::atomic<int64_t> hostileFrames{0};
std::atomic<int64_t> hostilePasses{0};

void PrintHostileCounts() {
    std::fprintf(stderr, "rewritten while processed: %lld frames, %lld rewrite passes\n",
                 static_cast<long long>(hostileFrames.load()), static_cast<long long>(hostilePasses.load()));
}

HostileWriter& Writer() {
    static HostileWriter* writer = [] {
        auto* made = new HostileWriter;  // lives as long as the fuzzer
        std::thread([made] { made->Run(); }).detach();
        std::atexit(PrintHostileCounts);
        return made;
    }();
    return *writer;
}

int32_t ReadRewrites(FuzzedDataProvider& input, Rewrite* rewrites) {
    const int32_t count = input.ConsumeIntegralInRange(1, 8);
    for (int32_t i = 0; i < count; ++i) {
        Rewrite& rewrite = rewrites[i];
        rewrite = Rewrite{};
        rewrite.kind = static_cast<Rewrite::Kind>(input.ConsumeIntegralInRange(0, 2));
        switch (rewrite.kind) {
            case Rewrite::kFrameRect:
                rewrite.x = input.ConsumeIntegralInRange(0, upflow::kFrameWidth - 1);
                rewrite.y = input.ConsumeIntegralInRange(0, upflow::kFrameHeight - 1);
                rewrite.width = std::min(upflow::kFrameWidth - rewrite.x, input.ConsumeIntegralInRange(1, 128));
                rewrite.height = std::min(upflow::kFrameHeight - rewrite.y, input.ConsumeIntegralInRange(1, 128));
                rewrite.bytes[0] = input.ConsumeIntegral<uint8_t>();
                break;
            case Rewrite::kZone:
                rewrite.index = input.ConsumeIntegralInRange(0, UPFLOW_ZONE_COUNT - 1);
                for (uint8_t& byte : rewrite.bytes) {
                    byte = input.ConsumeIntegral<uint8_t>();
                }
                break;
            case Rewrite::kParameter:
                rewrite.index = input.ConsumeIntegralInRange(0, 2);
                rewrite.bytes[0] = input.ConsumeIntegral<uint8_t>();
                break;
        }
    }
    return count;
}

void CheckTracking(const upflow::TrackingState& tracking) {
    Check(tracking.history.writeIndex >= 0 && tracking.history.writeIndex < upflow::kHistorySlots);
    for (const upflow::HistorySlot& slot : tracking.history.slots) {
        Check(slot.count >= 0 && slot.count <= upflow::kListCapacity);
    }
    Check(tracking.confirmed.count >= 0 && tracking.confirmed.count <= upflow::kListCapacity);
    Check(tracking.tracked.count >= 0 && tracking.tracked.count <= upflow::kListCapacity);
    Check(tracking.work.count >= 0 && tracking.work.count <= upflow::kWorkCapacity);
    for (const int32_t index : tracking.release.indices) {
        Check(index >= -1 && index < upflow::kListCapacity);
    }
    for (int32_t i = 0; i < tracking.tracked.count; ++i) {
        Check(InsideFrame(tracking.tracked.objects[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    upflow::InitPipeline(context);
    context.tracking.clock = FuzzClock;
    const int32_t frames = input.ConsumeIntegralInRange(2, 8);
    fuzzSeconds = input.ConsumeIntegral<int32_t>();

    // Exactly sized heap blocks, so a read past the frame, the zones or the
    // results is caught at the first byte.
    auto frame = std::make_unique<uint8_t[]>(upflow::kFramePixels);
    auto zones = std::make_unique<ExclusionZone[]>(UPFLOW_ZONE_COUNT);
    auto results = std::make_unique<ResultBlock>();
    auto trace = std::make_unique<upflow::FrameTrace>();
    std::vector<uint8_t> copy(upflow::kFramePixels);
    std::memset(zones.get(), 0, sizeof(ExclusionZone) * UPFLOW_ZONE_COUNT);
    std::memset(results.get(), 0, sizeof(ResultBlock));

    SlotBytes slot{frame.get(), zones.get()};
    for (int32_t f = 0; f < frames; ++f) {
        slot.parameters[0] = input.ConsumeIntegral<uint8_t>();
        slot.parameters[1] = input.ConsumeIntegral<uint8_t>();
        slot.parameters[2] = input.ConsumeIntegral<uint8_t>();
        // Unsigned, so a clock stepped past the int32 limits wraps as a real one would.
        fuzzSeconds = static_cast<int32_t>(static_cast<uint32_t>(fuzzSeconds) +
                                           static_cast<uint32_t>(input.ConsumeIntegral<int8_t>()));
        const uint8_t flags = input.ConsumeIntegral<uint8_t>();
        if (flags & 1) {
            const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(sizeof(ExclusionZone) * UPFLOW_ZONE_COUNT);
            if (!bytes.empty()) {  // an input may end here: no bytes, no pointer
                std::memcpy(zones.get(), bytes.data(), bytes.size());
            }
        }
        DrawFrame(input, frame.get());
        std::memcpy(copy.data(), frame.get(), copy.size());
        HostileWriter* writer = nullptr;
        if (flags & 2) {
            writer = &Writer();
            writer->count = ReadRewrites(input, writer->rewrites);
            writer->slot = &slot;
            writer->idle.store(0, std::memory_order_relaxed);
            writer->passes.store(0, std::memory_order_relaxed);
            writer->armed.store(1, std::memory_order_release);
            writer->armed.notify_one();
            // The rewrites start before the slot is taken, as they would.
            while (writer->passes.load(std::memory_order_acquire) == 0) {
                std::this_thread::yield();
            }
        }

        // Taken as the loop takes them: one load each, as they stand now.
        const uint8_t holdSeconds = __atomic_load_n(&slot.parameters[0], __ATOMIC_RELAXED);
        const uint8_t sensitivity = __atomic_load_n(&slot.parameters[1], __ATOMIC_RELAXED);
        const uint8_t clearMask = __atomic_load_n(&slot.parameters[2], __ATOMIC_RELAXED);
        upflow::ProcessFrame(frame.get(), context, results.get(), holdSeconds, sensitivity, zones.get(),
                             clearMask, trace.get());

        if (writer != nullptr) {
            writer->armed.store(0, std::memory_order_release);
            writer->idle.wait(0, std::memory_order_acquire);
            hostileFrames.fetch_add(1, std::memory_order_relaxed);
            hostilePasses.fetch_add(writer->passes.load(std::memory_order_relaxed), std::memory_order_relaxed);
        } else {
            Check(std::memcmp(copy.data(), frame.get(), copy.size()) == 0);
            Check(std::memcmp(copy.data(), context.previous.data, copy.size()) == 0);
        }
        Check(results->resultCount >= 0 && results->resultCount <= UPFLOW_RESULT_CAPACITY);
        for (int32_t i = 0; i < results->resultCount; ++i) {
            Check(InsideFrame(results->results[i]));
        }
        Check(trace->detectionCount >= 0 && trace->detectionCount <= upflow::kMaxDetections);
        for (int32_t i = 0; i < trace->detectionCount; ++i) {
            Check(InsideFrame(trace->detections[i]));
            Check(trace->detections[i].height <= upflow::kMaxBoxHeight);
        }
        CheckTracking(context.tracking);
    }
    return 0;
}
