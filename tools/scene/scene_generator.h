// Deterministic synthetic scenes for tests, the demo and the tools.
//
// A scene is a textured static background, sensor noise, a few textured
// rectangles that move at constant speed and global brightness steps. Frame i
// of a scene is a pure function of the plan and i: no global random state, so
// any frame can be rendered on its own, in any order, and gives the same bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/image.h"

namespace upflow::scene {

// A textured rectangle. Its top-left corner at frame i is (x + vx*i, y + vy*i)
// in pixels (vy < 0 moves up). Positions are sub-pixel: the texture is sampled
// bilinearly and the edges are blended by pixel coverage, so a speed of a
// fraction of a pixel per frame really moves the image content.
struct MovingObject {
    float x = 0, y = 0;
    int32_t width = 30, height = 50;
    float vx = 0, vy = 0;
    uint32_t seed = 1;  // picks the object's own texture and mean brightness
    int32_t firstFrame = 0, lastFrame = std::numeric_limits<int32_t>::max();  // visible range
};

// From `frame` on, every pixel gets +delta (clamped to 0..255). Steps add up.
struct BrightnessStep {
    int32_t frame = 0;
    int32_t delta = 0;
};

struct SceneSpec {
    uint32_t seed = 1;         // background texture and sensor noise
    float noiseSigma = 1.0f;   // standard deviation of the per-pixel noise, grey levels
    std::vector<MovingObject> objects;  // drawn in order; later ones cover earlier ones
    std::vector<BrightnessStep> brightnessSteps;
    int32_t frameCount = 60;
    // A swaying camera (a mast in the wind): from frame shakeFirst on, the
    // whole picture (background and objects) moves up and down by up to
    // shakeAmplitude pixels, shakePeriod frames a swing, and sideways by a
    // third of that at another pace. 0: a steady camera.
    float shakeAmplitude = 0.0f;
    int32_t shakeFirst = 0;
    float shakePeriod = 12.0f;
    // A scene cut: from frame cutFrame on, the background of cutSeed takes
    // over, blended in over cutFrames frames (1: a hard cut).
    int32_t cutFrame = std::numeric_limits<int32_t>::max();
    int32_t cutFrames = 1;
    uint32_t cutSeed = 0;
};

// Writes frame `index` of the scene (480 x 272 bytes, row after row) to `out`.
void RenderFrame(const SceneSpec& plan, int32_t index, uint8_t* out);

// The scenes the tools offer by name. Returns false for an unknown name.
//   demo     a rising object low in the frame, a falling object, noise and a
//            global brightness change
//   rising   one object rising from low in the frame
//   falling  one object falling from high in the frame
//   slow     one object rising at a fraction of a pixel per frame
//   static   a textured object that never moves, no noise
//   noise    background and sensor noise only
//   shake    two slow objects, and from frame 20 a camera that sways by up
//            to 5 pixels
//   cut      a rising object, and at frame 30 a cut to another view, blended
//            over 6 frames
bool BuiltinScene(std::string_view name, SceneSpec& out);
const std::vector<std::string_view>& BuiltinSceneNames();

}  // namespace upflow::scene
