// JPEG encoding with libturbojpeg. A compressor handle is kept per thread:
// creating one costs far more than a small frame's encoding, and a handle must
// not be shared between threads that encode at once.
#include "output/jpeg_encoding.h"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <memory>

#include "base/tool_error.h"

namespace upflow::tools {

namespace {

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// Memory that libturbojpeg allocates has to go back through tjFree, not delete or free.
struct BufferFreer {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// Created on a thread's first call and destroyed when that thread ends, so callers borrow the
// handle. A failed start leaves it null, and the next call tries again.
void* ThreadCompressor() {
    thread_local std::unique_ptr<void, HandleCloser> handle;
    if (!handle) {
        handle.reset(tjInitCompress());
        if (!handle) {
            throw ToolError(fmt::format("JPEG encoder: cannot start: {}", tjGetErrorStr2(nullptr)));
        }
    }
    return handle.get();
}

}  // namespace

bool JpegEncodingBuiltIn() { return true; }

std::vector<unsigned char> EncodeJpeg(const uint8_t* pixels, int width, int height, int channels, int quality) {
    if (pixels == nullptr || width <= 0 || height <= 0) {
        throw ToolError(fmt::format("JPEG encoder: no picture to encode ({} x {})", width, height));
    }
    // The choices below treat every count but 1 as RGB, so others must stop here.
    if (channels != 1 && channels != 3) {
        throw ToolError(fmt::format("JPEG encoder: {} channels; only 1 (grey) or 3 (RGB) are encoded", channels));
    }
    if (quality < 1 || quality > 100) {
        throw ToolError(fmt::format("JPEG encoder: quality {} is outside 1..100", quality));
    }
    void* handle = ThreadCompressor();
    const int format = channels == 1 ? TJPF_GRAY : TJPF_RGB;
    const int subsampling = channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
    // Null with size 0 makes the library allocate the output itself.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The pitch is in bytes without padding: 480 RGB pixels make 1440.
    const int status = tjCompress2(handle, pixels, width, width * channels, height, format, &out, &size,
                                   subsampling, quality, 0);
    // Owned before the status check, so the buffer is freed on the throw as well as after the
    // copy.
    std::unique_ptr<unsigned char, BufferFreer> owned(out);
    if (status != 0) {
        throw ToolError(fmt::format("JPEG encoder: {}", tjGetErrorStr2(handle)));
    }
    return std::vector<unsigned char>(out, out + size);
}

}  // namespace upflow::tools
