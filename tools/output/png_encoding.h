// PNG pictures, lossless: for snapshots whose pixels must stay exact.
#pragma once

#include <cstdint>
#include <vector>

namespace upflow::tools {

// False in a build that found no PNG encoder (stb_image_write.h); EncodePng
// then throws a ToolError that says so.
bool PngEncodingBuiltIn();

// Encodes `width` x `height` RGB pixels stored row after row without padding
// into a complete PNG file in memory. Throws ToolError when the encoder fails.
std::vector<uint8_t> EncodePng(const uint8_t* rgb, int width, int height);

}  // namespace upflow::tools
