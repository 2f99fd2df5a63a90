// The build without the PNG encoder's header: asking for a PNG is an error
// that says so.
#include "output/png_encoding.h"
#include "base/tool_error.h"

namespace upflow::tools {

bool PngEncodingBuiltIn() { return false; }

std::vector<uint8_t> EncodePng(const uint8_t*, int, int) {
    throw ToolError("this build cannot write PNG files (stb_image_write.h was not found when it was built)",
                    kExitUsage);
}

}  // namespace upflow::tools
