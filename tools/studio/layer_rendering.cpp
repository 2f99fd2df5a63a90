/*
 * Turns a grey frame and the record of one run into an RGB picture with the chosen layers on top.
 * ParseLayers makes the bit set that RenderLayers tests. RenderLayers first overwrites the whole
 * RGB buffer with the grey frame, then draws in a fixed order, whatever order the text named: the
 * blended mask and flow, then zones, then outlines and labels, so that the fills do not tint the
 * boxes. The buffer must hold three bytes for each frame pixel.
 */
#include "studio/layer_rendering.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

struct LayerName {
    std::string_view name;
    uint32_t bit;
};
constexpr LayerName kLayerNames[] = {
    {"mask", kLayerMask},     {"blobs", kLayerBlobs},       {"boxes", kLayerBoxes}, {"flow", kLayerFlow},
    {"candidates", kLayerCandidates}, {"objects", kLayerObjects}, {"zones", kLayerZones},
};

uint8_t* Pixel(uint8_t* rgb, int32_t x, int32_t y) {
    // Does no range check, so x and y must lie inside the frame.
    return rgb + (static_cast<size_t>(y) * kFrameWidth + static_cast<size_t>(x)) * 3;
}

// Half the frame's colour, half `c`.
void Blend(uint8_t* p, Colour c, int32_t weight256) {
    const uint8_t target[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) {
        // weight256 is the share of `c` in 256ths, from 0 (frame unchanged) to 256 (only `c`).
        // With 128, a grey 100 under a 255 channel becomes (12800 + 32640) / 256 = 177.
        p[i] = static_cast<uint8_t>((p[i] * (256 - weight256) + target[i] * weight256) / 256);
    }
}

void DrawBoxes(uint8_t* rgb, const ObjectRect* boxes, int32_t count, int32_t thickness, Colour c) {
    for (int32_t i = 0; i < count; ++i) {
        const ObjectRect& r = boxes[i];
        // The far edges are summed in 64 bits, so a box with extreme coordinates cannot overflow
        // the addition.
        Outline(rgb, r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height, thickness, c);
    }
}

void DrawFlow(uint8_t* rgb, const FrameRecord& record) {
    for (int32_t row = 0; row < kFlowRows; ++row) {
        for (int32_t column = 0; column < kFlowColumns; ++column) {
            // The flow is stored row by row with two values per cell, dx and then dy.
            const size_t cell = 2 * (static_cast<size_t>(row) * kFlowColumns + static_cast<size_t>(column));
            const float dx = record.flow[cell] / kFlowUnitsPerPixel, dy = record.flow[cell + 1] / kFlowUnitsPerPixel;
            // A still cell is skipped because the minimum weight of 64 below would otherwise wash
            // it with white, the colour FlowColour gives zero motion.
            if (dx == 0.0f && dy == 0.0f) {
                continue;
            }
            const Colour c = FlowColour(dx, dy);
            // The weight grows with speed up to 200 at 4 pixels, so some of the frame stays
            // visible. 2 pixels give 100; 1 pixel gives 50, which is raised to 64 when blending.
            const int32_t weight = static_cast<int32_t>(std::min(1.0f, std::hypot(dx, dy) / 4.0f) * 200.0f);
            for (int32_t y = row * kFlowCell; y < (row + 1) * kFlowCell; ++y) {
                for (int32_t x = column * kFlowCell; x < (column + 1) * kFlowCell; ++x) {
                    Blend(Pixel(rgb, x, y), c, std::max(weight, 64));
                }
            }
        }
    }
    // Arrows from the middle of every 16 x 16 block, four times the motion long.
    const int32_t cellsPerArrow = kArrowSpacing / kFlowCell;
    // Starting half a spacing in puts each arrow near the middle of its block instead of on its
    // corner.
    for (int32_t row = cellsPerArrow / 2; row < kFlowRows; row += cellsPerArrow) {
        for (int32_t column = cellsPerArrow / 2; column < kFlowColumns; column += cellsPerArrow) {
            const size_t cell = 2 * (static_cast<size_t>(row) * kFlowColumns + static_cast<size_t>(column));
            const float dx = record.flow[cell] / kFlowUnitsPerPixel, dy = record.flow[cell + 1] / kFlowUnitsPerPixel;
            if (std::hypot(dx, dy) < 0.5f) {
                continue;
            }
            const int32_t x0 = column * kFlowCell, y0 = row * kFlowCell;
            const int32_t x1 = x0 + static_cast<int32_t>(std::lround(dx * 4.0f));
            const int32_t y1 = y0 + static_cast<int32_t>(std::lround(dy * 4.0f));
            Line(rgb, x0, y0, x1, y1, kArrowColour);
            // The head: two short strokes back from the tip.
            const float angle = std::atan2(static_cast<float>(y1 - y0), static_cast<float>(x1 - x0));
            for (float side : {-0.5f, 0.5f}) {
                // Adding pi points back along the shaft, and `side` turns each stroke half a
                // radian off it. The angle comes from the rounded end points, so the head fits the
                // line as drawn.
                const float back = angle + std::numbers::pi_v<float> + side;
                Line(rgb, x1, y1, x1 + static_cast<int32_t>(std::lround(4.0f * std::cos(back))),
                     y1 + static_cast<int32_t>(std::lround(4.0f * std::sin(back))), kArrowColour);
            }
        }
    }
}

}  // namespace

uint32_t ParseLayers(std::string_view text) {
    uint32_t layers = 0;
    size_t start = 0;
    // `<=` lets an empty text or a trailing comma yield one last empty word, which adds nothing.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string_view word = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        // Words only ever add bits: "mask,boxes" gives 1 | 4 = 5, and "none" does not clear what
        // others set, so "mask,none" is still the mask. Spaces are not trimmed, so " boxes" is an
        // unknown word.
        if (word == "all") {
            layers |= kAllLayers;
        } else if (word == "none" || word.empty()) {
        } else {
            const auto* it = std::find_if(std::begin(kLayerNames), std::end(kLayerNames),
                                          [&](const LayerName& l) { return l.name == word; });
            if (it == std::end(kLayerNames)) {
                throw ToolError("layers: '" + std::string(word) +
                                    "' is not one of mask, blobs, boxes, flow, candidates, objects, zones, all, none",
                                kExitUsage);
            }
            layers |= it->bit;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return layers;
}

Colour FlowColour(float dx, float dy) {
    // Hue from the direction (up, the direction that counts, is green; down
    // red), full colour at 4 pixels a frame.
    const float angle = std::atan2(-dy, dx);  // up is +pi/2
    // Up (0, -1) has the angle pi/2, so the difference is 0 and the hue 120. Right (1, 0) gives
    // -90 + 120 = 30.
    float hue = (angle - std::numbers::pi_v<float> / 2.0f) / (2.0f * std::numbers::pi_v<float>) * 360.0f + 120.0f;
    // fmod keeps the sign of its argument, so 360 is added and the remainder taken again to land
    // in 0..360: -150 becomes 210.
    hue = std::fmod(std::fmod(hue, 360.0f) + 360.0f, 360.0f);
    const float strength = std::min(1.0f, std::hypot(dx, dy) / 4.0f);
    const float h = hue / 60.0f;
    // The second channel ramps between 0 and 1 within each 60-degree sector. Hue 120 gives h = 2
    // and x = 0, which is pure green.
    const float x = 1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f);
    float r = 0, g = 0, b = 0;
    switch (static_cast<int>(h) % 6) {
        case 0: r = 1; g = x; break;
        case 1: r = x; g = 1; break;
        case 2: g = 1; b = x; break;
        case 3: g = x; b = 1; break;
        case 4: r = x; b = 1; break;
        default: r = 1; b = x; break;
    }
    auto channel = [strength](float v) {
        // Lower strength mixes in white: at strength 0 every channel is 255, and at 0.5 a channel
        // of 0 becomes 128.
        return static_cast<uint8_t>(std::lround(255.0f * (1.0f - strength * (1.0f - v))));
    };
    return Colour{channel(r), channel(g), channel(b)};
}

void RenderLayers(const uint8_t* grey, const FrameRecord& record, std::span<const ExclusionZone> zones,
                  uint32_t layers, int64_t frame, uint8_t* rgb) {
    for (size_t i = 0; i < kFramePixels; ++i) {
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
    }
    if (layers & kLayerMask) {
        for (int32_t y = 0; y < kFrameHeight; ++y) {
            for (int32_t x = 0; x < kFrameWidth; ++x) {
                if (record.Mask(x, y)) {
                    Blend(Pixel(rgb, x, y), kMaskColour, 128);
                }
            }
        }
    }
    if (layers & kLayerFlow) {
        DrawFlow(rgb, record);
    }
    if (layers & kLayerZones) {
        for (const ExclusionZone& z : zones) {
            DrawZone(rgb, z);
        }
    }
    if (layers & kLayerBlobs) {
        DrawBoxes(rgb, record.ranked.data(), record.rankedCount, 1, kBlobColour);
    }
    if (layers & kLayerBoxes) {
        DrawBoxes(rgb, record.detections.data(), record.detectionCount, 1, kDetectionColour);
    }
    if (layers & kLayerCandidates) {
        DrawBoxes(rgb, record.candidates.data(), record.candidateCount, 2, kCandidateColour);
    }
    if (layers & kLayerObjects) {
        for (int32_t i = 0; i < record.publishedCount; ++i) {
            const PublishedObject& o = record.published[static_cast<size_t>(i)];
            const ObjectRect& r = o.rect;
            Outline(rgb, r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height, 2, kObjectColour);
            // The label is the id and the age in frames, so `frame` must count from the same
            // origin as firstFrame. Object 7, first seen in frame 100, reads "7: 30f" in frame
            // 130.
            DrawBoxLabel(rgb, r.x, r.y, fmt::format("{}: {}f", o.id, frame - o.firstFrame));
        }
    }
}

}  // namespace upflow::tools
