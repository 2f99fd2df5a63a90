// Writes N frames of the worst case (sixteen detection boxes of 120 x 127 on
// every frame after the first, the scene of the golden digests and of the
// worst-frame benchmarks) as raw 480 x 272 grey frames to a file, so that the
// programs can be measured on it: scripts/arm-insns.sh feeds it to
// upflow-replay on the camera target.
//   worst_case_frames N OUT.raw
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/image.h"
#include "testing/golden_scenes.h"

int main(int argc, char** argv) {
    char* end = nullptr;
    const long frames = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 3 || end == argv[1] || *end != '\0' || frames < 1 || frames > 100000) {
        std::fprintf(stderr, "usage: worst_case_frames N OUT.raw  (N frames, 1 to 100000)\n");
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
    bool ok = true;
    for (long i = 0; i < frames && ok; ++i) {
        upflow::testing::RenderWorstCaseFrame(static_cast<int32_t>(i), frame.data());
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
