// The build without libturbojpeg: asking for a JPEG is an error that says so.
#include "output/jpeg_encoding.h"
#include "base/tool_error.h"

namespace upflow::tools {

bool JpegEncodingBuiltIn() { return false; }

std::vector<unsigned char> EncodeJpeg(const uint8_t*, int, int, int, int) {
    throw ToolError("this build cannot encode JPEG (libturbojpeg was not found for its target when it was built)",
                    kExitUsage);
}

}  // namespace upflow::tools
