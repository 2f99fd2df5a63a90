// Video decoded by ffmpeg, a child process: files, FIFOs and pipes. ffmpeg
// scales every frame to 480 x 272 and converts it to grey. A file is read
// twice (ffprobe for its frame count and rate, then ffmpeg); anything that
// can be read only once tells its rate in the Y4M header ffmpeg writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/byte_input.h"
#include "input/frame_source.h"

namespace upflow::tools {

// "30000/1001" as ffprobe writes rates; 0 for "0/0" and anything unusable.
double RateFromFraction(const std::string& text);

// The arguments after ffmpeg's input: video only, 480 x 272 grey, every
// decoded frame passed on as it is (no frame dropped or doubled to reach a
// constant rate), written to standard output as YUV4MPEG2 (whose header
// carries the stream's frame rate) or as bare raw frames.
std::vector<std::string> DecoderOutputArguments(bool y4m);

// A regular file: frame count and rate from ffprobe.
std::unique_ptr<FrameSource> OpenVideoFile(const std::string& path);
// Standard input decoded as video (--format video -).
std::unique_ptr<FrameSource> OpenVideoStandardInput();
// A FIFO or a device whose first bytes were already read to recognise the
// format: ffmpeg gets those bytes and the rest through a pipe we fill.
std::unique_ptr<FrameSource> OpenVideoStream(const std::string& path, std::vector<uint8_t> head,
                                             std::unique_ptr<FdInput> stream);

}  // namespace upflow::tools
