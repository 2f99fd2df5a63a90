// upflow-scene: writes the raw frames (480 x 272 grey bytes each, back to
// back) of a built-in generated scene to standard output, so that runs that
// must not spend their time rendering (scripts/capacity.sh) can read them
// from a file. Not installed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene/scene_generator.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: upflow-scene NAME FRAMES >frames.raw\n");
        return 2;
    }
    upflow::scene::SceneSpec plan;
    const long frames = std::strtol(argv[2], nullptr, 10);
    if (!upflow::scene::BuiltinScene(argv[1], plan) || frames < 1 || frames > 1000000) {
        std::fprintf(stderr, "upflow-scene: unknown scene '%s' or frame count '%s'\n", argv[1], argv[2]);
        return 2;
    }
    plan.frameCount = static_cast<int32_t>(frames);
    std::vector<uint8_t> frame(upflow::kFrameBytes);
    for (int32_t i = 0; i < plan.frameCount; ++i) {
        upflow::scene::RenderFrame(plan, i, frame.data());
        if (std::fwrite(frame.data(), 1, frame.size(), stdout) != frame.size()) {
            std::fprintf(stderr, "upflow-scene: cannot write the frames\n");
            return 1;
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
