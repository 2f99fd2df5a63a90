// JPEG pictures for the live view and anything else that shows a frame to a
// person: a grey or RGB buffer in, a complete JPEG file in memory out.
#pragma once

#include <cstdint>
#include <vector>

namespace upflow::tools {

// False in a build that found no libturbojpeg for its target; EncodeJpeg then
// throws a ToolError that says so.
bool JpegEncodingBuiltIn();

// Encodes `width` x `height` pixels stored row after row without padding,
// `channels` bytes each (1: grey, 3: RGB). `quality` is 1..100. Grey gives a
// single-component JPEG; RGB is subsampled 4:2:0, which is what browsers and
// MJPEG players expect and a third of the bytes of 4:4:4. Throws ToolError
// for a bad size, channel count or quality, or when the encoder fails.
std::vector<unsigned char> EncodeJpeg(const uint8_t* pixels, int width, int height, int channels, int quality);

}  // namespace upflow::tools
