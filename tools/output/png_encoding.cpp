// The PNG encoder: stb_image_write (Debian's libstb-dev), compiled into this
// file alone. It is a single header with no state between calls; the picture
// goes to memory.
#include "output/png_encoding.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

void Append(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const auto* first = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), first, first + size);
}

}  // namespace

bool PngEncodingBuiltIn() { return true; }

std::vector<uint8_t> EncodePng(const uint8_t* rgb, int width, int height) {
    std::vector<uint8_t> png;
    png.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2);
    if (stbi_write_png_to_func(Append, &png, width, height, 3, rgb, width * 3) == 0) {
        throw ToolError("PNG encoder: cannot encode the picture");
    }
    return png;
}

}  // namespace upflow::tools
