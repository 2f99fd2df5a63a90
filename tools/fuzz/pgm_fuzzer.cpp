// libFuzzer target: any bytes as a PGM file. DecodePgm must either fill the
// frame or throw ToolError.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/frame_readers.h"
#include "base/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> frame(upflow::kFrameBytes);
    try {
        upflow::tools::DecodePgm({data, size}, "fuzz.pgm", frame.data());
    } catch (const upflow::tools::ToolError&) {
    }
    return 0;
}
