// libFuzzer target: any bytes as a Y4M stream. The reader must either deliver
// 480 x 272 frames or throw ToolError; nothing else (no crash, no overrun, no
// other exception, no unbounded allocation).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/byte_input.h"
#include "input/frame_readers.h"
#include "base/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    upflow::tools::MemoryInput input({data, size}, "fuzz.y4m");
    std::vector<uint8_t> frame(upflow::kFrameBytes);
    try {
        upflow::tools::Y4mReader reader(input);
        while (reader.ReadFrame(frame.data())) {
        }
    } catch (const upflow::tools::ToolError&) {
    }
    try {
        upflow::tools::ParseY4mHeader(
            std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.y4m");
    } catch (const upflow::tools::ToolError&) {
    }
    return 0;
}
