// Deterministic scenes for the golden digests and the worst-case benchmarks.
//
// Everything here is integer arithmetic on std::minstd_rand, whose output the
// C++ standard fixes exactly, so a frame has the same bytes with every
// compiler and on every target. The scenes are kept apart from the tools'
// scene generator on purpose: an edit there must not move a committed digest.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image.h"

namespace upflow::testing {

// A textured rectangle whose top-left corner is at (x + vx * i, y + vy * i)
// in frame i; parts outside the frame are cut away.
struct GoldenObject {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 30;
    int32_t height = 50;
    int32_t vx = 0;
    int32_t vy = 0;
    uint32_t seed = 1;
};

struct GoldenScene {
    uint32_t seed = 1;   // background texture and sensor noise
    int32_t noise = 0;   // per-pixel noise of -noise .. +noise grey levels, new every frame
    std::vector<GoldenObject> objects;  // drawn in order over the background
};

// Frame `index` of the scene, 480 x 272 bytes.
void RenderGoldenFrame(const GoldenScene& scene, int32_t index, uint8_t* out);

// The costliest frame the pipeline can be handed: against the frame before,
// it changes sixteen interlocking comb-shaped regions that the mask stage
// keeps apart, so ranking, the zone test and the box adjustment give sixteen
// detection boxes of 120 x 127, each taken through the flow. Even frames are
// the textured background, odd frames the background with the combs changed,
// so every frame after the first is a worst case.
void RenderWorstCaseFrame(int32_t index, uint8_t* out);

// Frame-sized textured planes (step 480) for flow regions: `current` is
// `previous` moved by (dx, dy) whole pixels, edges filled from the texture.
struct GoldenFramePair {
    std::vector<uint8_t> previous;
    std::vector<uint8_t> current;
};
GoldenFramePair MakeGoldenFramePair(uint32_t seed, int32_t dx, int32_t dy);

}  // namespace upflow::testing
