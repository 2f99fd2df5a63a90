// Readers of the still-image and raw-video formats the tools take: raw grey
// frames, YUV4MPEG2 (Y4M) streams and binary PGM images. Each delivers frames
// of exactly 480 x 272 grey bytes and throws ToolError with a message naming
// the input and the problem for anything else. No reader trusts a size it
// reads: every header field is range-checked before it is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/image.h"
#include "input/byte_input.h"

namespace upflow::tools {

// Raw frames: 130,560 bytes each, nothing between them.
class RawReader {
public:
    explicit RawReader(ByteInput& input) : input_(input) {}
    // False at the end of the input; throws when the input ends inside a frame.
    bool ReadFrame(uint8_t* frame);

private:
    ByteInput& input_;
    uint64_t frames_ = 0;
};

struct Y4mHeader {
    int32_t width = 0;
    int32_t height = 0;
    std::string colourSpace;  // as written after 'C' ("420jpeg", "mono"); empty when absent
    size_t chromaBytes = 0;   // bytes that follow the Y plane in every frame
    double frameRate = 0.0;   // from "F<num>:<den>"; 0 when absent or not a usable rate
};

// Parses the stream header line (without its newline), "YUV4MPEG2 W480 H272 ...".
// Accepts 8-bit mono/gray and 4:2:0 only; checks nothing about the frame size.
Y4mHeader ParseY4mHeader(std::string_view line, const std::string& name);

class Y4mReader {
public:
    // Reads and checks the stream header: it must describe 480 x 272 frames.
    explicit Y4mReader(ByteInput& input);
    // False at the end of the stream; throws on a malformed or truncated frame.
    bool ReadFrame(uint8_t* frame);
    const Y4mHeader& header() const { return header_; }

private:
    ByteInput& input_;
    Y4mHeader header_;
    uint64_t frames_ = 0;
};

// Decodes one binary PGM (P5, maxval 1..255) of 480 x 272 into `frame`.
// Grey levels of a maxval below 255 are scaled to 0..255.
void DecodePgm(std::span<const uint8_t> bytes, const std::string& name, uint8_t* frame);

}  // namespace upflow::tools
