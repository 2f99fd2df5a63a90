// One frame of the recording with the studio's layers drawn over it, each
// switchable. The colours are those the page's legend explains.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <upflow/frame_exchange.h>

#include "output/frame_drawing.h"
#include "studio/studio_runner.h"

namespace upflow::tools {

enum Layer : uint32_t {
    kLayerMask = 1u << 0,        // "mask": the motion mask after the dilation
    kLayerBlobs = 1u << 1,       // "blobs": the ranked boxes before the zones
    kLayerBoxes = 1u << 2,       // "boxes": the detection boxes after the zones
    kLayerFlow = 1u << 3,        // "flow": colour for direction and speed, arrows on a grid
    kLayerCandidates = 1u << 4,  // "candidates": the boxes rising in this frame
    kLayerObjects = 1u << 5,     // "objects": the published objects with id and age
    kLayerZones = 1u << 6,       // "zones": the enabled exclusion zones, hatched
};
inline constexpr uint32_t kAllLayers = 0x7f;

inline constexpr Colour kMaskColour{255, 0, 255};       // blended half over the frame
inline constexpr Colour kBlobColour{255, 220, 0};
inline constexpr Colour kDetectionColour{0, 200, 255};
inline constexpr Colour kCandidateColour{255, 140, 0};
inline constexpr Colour kObjectColour{40, 255, 40};
inline constexpr Colour kArrowColour{255, 255, 255};
// Arrows every 16 pixels, drawn where the cell moves at least half a pixel.
inline constexpr int32_t kArrowSpacing = 16;

// "mask,boxes,zones" (any order; "all" and "none" too). Throws ToolError
// (kExitUsage) naming the word it does not know.
uint32_t ParseLayers(std::string_view text);

// The grey frame in RGB with `layers` of `record` drawn over it; the zones
// are those of the run the record comes from. `frame` is its index (ages).
void RenderLayers(const uint8_t* grey, const FrameRecord& record, std::span<const ExclusionZone> zones,
                  uint32_t layers, int64_t frame, uint8_t* rgb);

// The colour of a flow (dx, dy in pixels): the hue its direction, the
// strength its speed (full at 4 pixels a frame).
Colour FlowColour(float dx, float dy);

}  // namespace upflow::tools
