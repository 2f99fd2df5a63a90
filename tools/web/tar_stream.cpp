#include "web/tar_stream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

constexpr size_t kBlock = 512;

// A number in octal, zero-padded to fill `width` bytes with its NUL.
void Octal(char* field, size_t width, uint64_t value) {
    const std::string text = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, text.data(), width - 1);
    field[width - 1] = '\0';
}

// Where `name` is cut into the header's prefix and name fields: at a '/'
// with at most 155 bytes before it and 100 after; npos when none is.
size_t PrefixCut(const std::string& name) {
    if (name.size() <= 100) {
        return 0;
    }
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (slash <= 155 && name.size() - slash - 1 <= 100 && slash + 1 < name.size()) {
            return slash + 1;
        }
    }
    return std::string::npos;
}

}  // namespace

bool FitsTarHeader(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos && PrefixCut(name) != std::string::npos;
}

std::string TarHeader(const std::string& name, uint64_t size, int64_t modified) {
    if (!FitsTarHeader(name)) {
        throw ToolError(fmt::format("tar: the name '{}' does not fit a ustar header", name));
    }
    if (size >= (uint64_t{1} << 33)) {
        throw ToolError(fmt::format("tar: '{}' is too large for a ustar header ({} bytes)", name, size));
    }
    std::string header(kBlock, '\0');
    char* h = header.data();
    const size_t cut = PrefixCut(name);
    if (cut == 0) {
        std::memcpy(h, name.data(), name.size());
    } else {
        std::memcpy(h, name.data() + cut, name.size() - cut);
        std::memcpy(h + 345, name.data(), cut - 1);  // the prefix, without its '/'
    }
    Octal(h + 100, 8, 0644);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, size);
    Octal(h + 136, 12, static_cast<uint64_t>(std::max<int64_t>(modified, 0)));
    h[156] = '0';  // a regular file
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is the byte sum with its own field taken as spaces.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) {
        sum += c;
    }
    const std::string checksum = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, checksum.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    return header;
}

std::string TarPadding(uint64_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

std::string TarEnd() { return std::string(2 * kBlock, '\0'); }

}  // namespace upflow::tools
