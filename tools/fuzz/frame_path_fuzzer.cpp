// libFuzzer target: several frames in a row through ProcessFrame, with
// arbitrary pixels, parameter bytes, zones and clock seconds, as a capture
// process could put them into the segment. Everything a frame reads comes from
// the input; after every frame the published results, the detections and the
// tracking lists must be within their bounds, the frame must be untouched and
// the previous-frame plane must hold a copy of it.
//
// Input, read front to back (missing bytes read as 0):
//   frame count (2..8), the first clock second (any int32), then per frame:
//   holdSeconds, sensitivity, clearMask, a clock step (int8: the clock may go
//   back), a flag byte (bit 0: new zones follow, 8 x 12 bytes as in the
//   segment), the background texture (1..512 bytes tiled with a row length of
//   1..480), and up to 12 rectangles (x, y, width, height, grey level and a
//   texture style).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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

    for (int32_t f = 0; f < frames; ++f) {
        const uint8_t holdSeconds = input.ConsumeIntegral<uint8_t>();
        const uint8_t sensitivity = input.ConsumeIntegral<uint8_t>();
        const uint8_t clearMask = input.ConsumeIntegral<uint8_t>();
        // Unsigned, so a clock stepped past the int32 limits wraps as a real one would.
        fuzzSeconds = static_cast<int32_t>(static_cast<uint32_t>(fuzzSeconds) +
                                           static_cast<uint32_t>(input.ConsumeIntegral<int8_t>()));
        if (input.ConsumeIntegral<uint8_t>() & 1) {
            const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(sizeof(ExclusionZone) * UPFLOW_ZONE_COUNT);
            if (!bytes.empty()) {  // an input may end here: no bytes, no pointer
                std::memcpy(zones.get(), bytes.data(), bytes.size());
            }
        }
        DrawFrame(input, frame.get());
        std::memcpy(copy.data(), frame.get(), copy.size());

        upflow::ProcessFrame(frame.get(), context, results.get(), holdSeconds, sensitivity, zones.get(),
                             clearMask, trace.get());

        Check(std::memcmp(copy.data(), frame.get(), copy.size()) == 0);
        Check(std::memcmp(copy.data(), context.previous.data, copy.size()) == 0);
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
