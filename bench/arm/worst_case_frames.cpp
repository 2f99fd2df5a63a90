// Writes N frames of the worst case (sixteen detection boxes of 120 x 127 on
// every frame after the first, the scene of the golden digests and of the
// worst-frame benchmarks) as raw 480 x 272 grey frames to a file, so that the
// programs can be measured on it: scripts/arm-insns.sh feeds it to
// upflow-replay on the camera target.
//   worst_case_frames N OUT.raw
//   worst_case_frames --busy N OUT.raw
//   worst_case_frames --handheld N OUT.raw
// With --busy, the frames of a busy street instead: several textured objects
// over a still textured background, each on its own path, growing and
// shrinking from frame to frame as people and cars do at changing distances,
// so that the boxes move, change size and overlap.
// With --handheld, a handheld camera swaying over a textured indoor scene
// (the scene generator's layered texture, with sensor noise), with things
// moving in it: about ten boxes a frame whose areas add up to about 28 % of
// the frame, as busy as the busiest real recordings measured.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/image.h"
#include "handheld_scene.h"
#include "testing/golden_scenes.h"

namespace {

constexpr int kBusyObjects = 7;

uint8_t Grey(double v) {
    return static_cast<uint8_t>(v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v));
}

void RenderBusyFrame(int32_t index, uint8_t* frame) {
    using upflow::kFrameHeight;
    using upflow::kFrameWidth;
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            frame[y * kFrameWidth + x] =
                Grey(110.0 + 35.0 * std::sin(0.11 * x + 0.07 * y) + 20.0 * std::cos(0.05 * x - 0.13 * y));
        }
    }
    const double t = index;
    for (int k = 0; k < kBusyObjects; ++k) {
        // Path and size of object k: a slow drift with a sway, and a size that
        // breathes at its own pace.
        const double cx = 35.0 + 65.0 * k + 4.0 * t * (k % 2 == 0 ? 1.0 : -0.6) + 12.0 * std::sin(0.31 * t + k);
        const double cy = 70.0 + 60.0 * (k % 3) + 10.0 * std::cos(0.23 * t + 2.0 * k) - 1.5 * t * (k % 3 - 1);
        const double halfWidth = 12.0 + 4.0 * (k % 4) + 8.0 * std::sin(0.37 * t + 0.9 * k);
        const double halfHeight = 22.0 + 6.0 * (k % 3) + 14.0 * std::sin(0.29 * t + 1.3 * k);
        const int32_t x0 = static_cast<int32_t>(std::lround(cx - halfWidth));
        const int32_t x1 = static_cast<int32_t>(std::lround(cx + halfWidth));
        const int32_t y0 = static_cast<int32_t>(std::lround(cy - halfHeight));
        const int32_t y1 = static_cast<int32_t>(std::lround(cy + halfHeight));
        for (int32_t y = y0 < 0 ? 0 : y0; y < y1 && y < kFrameHeight; ++y) {
            for (int32_t x = x0 < 0 ? 0 : x0; x < x1 && x < kFrameWidth; ++x) {
                // The texture moves with the object.
                const double u = x - cx;
                const double v = y - cy;
                frame[y * kFrameWidth + x] =
                    Grey(128.0 + 70.0 * std::sin(0.45 * u + 0.2 * v + k) + 40.0 * std::cos(0.3 * v - 0.15 * u));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool busy = argc == 4 && std::strcmp(argv[1], "--busy") == 0;
    const bool handheld = argc == 4 && std::strcmp(argv[1], "--handheld") == 0;
    if (busy || handheld) {
        ++argv;
        --argc;
    }
    char* end = nullptr;
    const long frames = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 3 || end == argv[1] || *end != '\0' || frames < 1 || frames > 100000) {
        std::fprintf(stderr, "usage: worst_case_frames [--busy|--handheld] N OUT.raw  (N frames, 1 to 100000)\n");
        return 2;
    }
    // Written beside the final name and renamed at the end: a failed run
    // leaves no truncated file under it.
    const std::string path = argv[2];
    const std::string partial = path + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "worst_case_frames: cannot write %s: %s\n", partial.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> frame(upflow::kFramePixels);
    const upflow::scene::SceneSpec handheldPlan = upflow::bench::HandheldScene();
    bool ok = true;
    for (long i = 0; i < frames && ok; ++i) {
        if (handheld) {
            upflow::scene::RenderFrame(handheldPlan, static_cast<int32_t>(i), frame.data());
        } else if (busy) {
            RenderBusyFrame(static_cast<int32_t>(i), frame.data());
        } else {
            upflow::testing::RenderWorstCaseFrame(static_cast<int32_t>(i), frame.data());
        }
        ok = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "worst_case_frames: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::remove(partial.c_str());
        return 1;
    }
    return 0;
}
