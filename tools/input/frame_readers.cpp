/*
 * Turns raw, Y4M and PGM input into grey frames of one fixed size, written to a buffer that the
 * caller provides and that must hold kFrameBytes. The two stream readers pull from a ByteInput and
 * count frames for their messages; they return false when the input ends between frames and throw
 * when it ends inside one. A Y4M stream has its header parsed and its size checked on
 * construction, before a frame can be asked for. A PGM image is decoded in one call from bytes
 * already in memory.
 */
#include "input/frame_readers.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

constexpr std::string_view kY4mMagic = "YUV4MPEG2";
constexpr size_t kMaxHeaderLine = 1024;      // a Y4M header or FRAME line
// Also keeps the chroma arithmetic small: 65536 x 65536 gives 2 * 32768 * 32768 = 2^31 bytes,
// which still fits a 32-bit size_t.
constexpr int64_t kMaxDimension = 1 << 16;   // anything larger is not a picture we could take

std::string Quote(const std::string& name) { return "'" + name + "'"; }

std::string SizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A positive decimal integer of at most 9 digits, or -1.
int64_t ParseDimension(std::string_view text) {
    // Nine digits reach at most 999999999, so the sum below cannot overflow. Zero gets through
    // ("000" gives 0), which is why callers test for it themselves.
    if (text.empty() || text.size() > 9) {
        return -1;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads one line up to '\n' (not included). Returns false if the input ends
// before any byte; throws if it ends inside the line or the line is too long.
bool ReadLine(ByteInput& input, std::string& line, const char* what) {
    line.clear();
    uint8_t c = 0;
    while (true) {
        // One byte at a time, because ByteInput cannot take bytes back: reading past the '\n'
        // would swallow the first pixels of the frame that follows.
        if (input.Read({&c, 1}) == 0) {
            if (line.empty()) {
                return false;
            }
            throw ToolError(Quote(input.Name()) + ": truncated " + what + " (no end of line)");
        }
        if (c == '\n') {
            return true;
        }
        // Tested after the '\n' check, so a line of exactly 1024 bytes is accepted and one more
        // byte throws. This bounds the memory that a stream without line ends can use.
        if (line.size() >= kMaxHeaderLine) {
            throw ToolError(Quote(input.Name()) + ": " + what + " longer than " +
                            std::to_string(kMaxHeaderLine) + " bytes");
        }
        line.push_back(static_cast<char>(c));
    }
}

std::string Printable(std::string_view text) {
    std::string out;
    // File content goes into error messages, so it is cut to 40 characters and control bytes
    // become '?'. The cast matters: isprint is undefined for a negative char.
    for (char c : text.substr(0, 40)) {
        out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    }
    return out;
}

// "25:1", "30000:1001": the frame rate, or 0 for anything that is not a
// positive rate of sensible size ("0:0" is how some writers say "unknown").
// Only informative, so a bad value is ignored rather than refused.
double ParseFrameRate(std::string_view value) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) {
        return 0.0;
    }
    const int64_t numerator = ParseDimension(value.substr(0, colon));
    const int64_t denominator = ParseDimension(value.substr(colon + 1));
    if (numerator <= 0 || denominator <= 0) {
        return 0.0;
    }
    const double rate = static_cast<double>(numerator) / static_cast<double>(denominator);
    // "30000:1001" gives about 29.97 and "1000:1" is kept, while "1001:1" becomes 0, the same as
    // unknown.
    return rate <= 1000.0 ? rate : 0.0;
}

}  // namespace

bool RawReader::ReadFrame(uint8_t* frame) {
    const size_t n = input_.Read({frame, kFrameBytes});
    if (n == 0) {
        return false;
    }
    // Read comes back short only at the end of the input, so this is a partial last frame. After
    // two full frames and 100 more bytes the total is 2 * 130560 + 100 = 261220.
    if (n < kFrameBytes) {
        const uint64_t total = frames_ * kFrameBytes + n;
        throw ToolError(Quote(input_.Name()) + ": size " + std::to_string(total) +
                        " bytes is not a multiple of the frame size 130560 (480 x 272 grey bytes)");
    }
    ++frames_;
    return true;
}

Y4mHeader ParseY4mHeader(std::string_view line, const std::string& name) {
    const std::string where = Quote(name) + ": ";
    // A blank or the end of the line must follow the magic, so "YUV4MPEG2X" is refused. The check
    // also proves that the line is long enough for the substr that sets `rest`.
    if (line.substr(0, kY4mMagic.size()) != kY4mMagic ||
        (line.size() > kY4mMagic.size() && line[kY4mMagic.size()] != ' ')) {
        throw ToolError(where + "not a Y4M stream (header starts '" + Printable(line) + "')");
    }
    Y4mHeader header;
    int64_t width = -1;
    int64_t height = -1;
    std::string_view rest = line.substr(kY4mMagic.size());
    while (!rest.empty()) {
        if (rest.front() != ' ') {
            throw ToolError(where + "malformed Y4M header");
        }
        rest.remove_prefix(1);
        // `rest` starts with a blank on each pass: " W480 H272" yields the token "W480" and leaves
        // " H272". With no further blank, find returns npos, substr takes all that is left, and
        // the loop ends.
        const size_t end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // Must come before the uses of token below: substr(1) on an empty view throws
        // std::out_of_range, which is not a ToolError, and front() would be undefined.
        if (token.empty()) {
            continue;  // tolerate doubled blanks
        }
        const std::string_view value = token.substr(1);
        switch (token.front()) {
        case 'W':
            width = ParseDimension(value);
            // A repeated field replaces the earlier value, and each value is checked as it
            // arrives.
            if (width <= 0 || width > kMaxDimension) {
                throw ToolError(where + "bad Y4M width '" + Printable(value) + "'");
            }
            break;
        case 'H':
            height = ParseDimension(value);
            if (height <= 0 || height > kMaxDimension) {
                throw ToolError(where + "bad Y4M height '" + Printable(value) + "'");
            }
            break;
        case 'C':
            header.colourSpace = std::string(value);
            break;
        case 'F':
            header.frameRate = ParseFrameRate(value);
            break;
        case 'I':
        case 'A':
        case 'X':
            break;  // interlacing, aspect, extensions: not needed
        default:
            throw ToolError(where + "unknown Y4M header field '" + Printable(token) + "'");
        }
    }
    // Accepted values are above zero, so a negative one here still has its initial -1, meaning
    // that the field never appeared.
    if (width < 0 || height < 0) {
        throw ToolError(where + "Y4M header lacks the frame " + (width < 0 ? "width (W)" : "height (H)"));
    }
    header.width = static_cast<int32_t>(width);
    header.height = static_cast<int32_t>(height);
    const std::string& cs = header.colourSpace;
    // With no C field colourSpace is empty and the stream counts as 4:2:0, so its chroma is
    // skipped. Taking it for mono would leave the reader looking for the next FRAME line inside
    // the chroma bytes.
    if (cs == "mono" || cs == "gray") {
        header.chromaBytes = 0;
    } else if (cs.empty() || cs == "420" || cs == "420jpeg" || cs == "420paldv" ||
               cs == "420mpeg2") {
        // Odd sizes round up, so a width of 5 has 3 chroma columns. For 480x272 each plane is 240
        // x 136, and the two together are 65280 bytes.
        const size_t cw = (static_cast<size_t>(width) + 1) / 2;
        const size_t ch = (static_cast<size_t>(height) + 1) / 2;
        header.chromaBytes = 2 * cw * ch;
    } else {
        throw ToolError(where + "pixel format C" + Printable(cs) +
                        " is not supported (use 8-bit mono or 4:2:0, or --format video to have ffmpeg convert it)");
    }
    return header;
}

Y4mReader::Y4mReader(ByteInput& input) : input_(input) {
    // The magic first: a file of another kind is named as such, not as a
    // header line that never ends.
    std::string magic(kY4mMagic.size(), '\0');
    const size_t got = input_.Read({reinterpret_cast<uint8_t*>(magic.data()), magic.size()});
    if (got == 0) {
        throw ToolError(Quote(input_.Name()) + ": empty input, expected a Y4M stream");
    }
    // Cut to what arrived, so that a short input fails the comparison and the message shows its
    // own bytes without zero padding.
    magic.resize(got);
    if (magic != kY4mMagic) {
        throw ToolError(Quote(input_.Name()) + ": not a Y4M stream (it starts '" + Printable(magic) + "')");
    }
    std::string line;
    // False means that the input ended right after the magic; an end later in the line throws
    // inside ReadLine.
    if (!ReadLine(input_, line, "Y4M header")) {
        throw ToolError(Quote(input_.Name()) + ": truncated Y4M header (no end of line)");
    }
    // The magic was already consumed, so it is put back in front: the parser expects the whole
    // line.
    header_ = ParseY4mHeader(magic + line, input_.Name());
    // ReadFrame relies on this check: it reads kFrameBytes of luma whatever the header says, so
    // another size would put it out of step with the stream.
    if (header_.width != kFrameWidth || header_.height != kFrameHeight) {
        throw ToolError(Quote(input_.Name()) + ": frame size " +
                        SizeText(header_.width, header_.height) +
                        ", expected 480x272 (pass the file as --format video to have ffmpeg scale it)");
    }
}

// The end of the input counts as a clean finish only before the first byte of a FRAME line. When
// this throws, the buffer may already be partly or fully overwritten.
bool Y4mReader::ReadFrame(uint8_t* frame) {
    std::string line;
    const std::string where = Quote(input_.Name()) + ": frame " + std::to_string(frames_) + ": ";
    if (!ReadLine(input_, line, "Y4M frame header")) {
        return false;
    }
    // Parameters after a blank are accepted and ignored, while "FRAMES" is refused.
    if (line.substr(0, 5) != "FRAME" || (line.size() > 5 && line[5] != ' ')) {
        throw ToolError(where + "expected 'FRAME', found '" + Printable(line) + "'");
    }
    if (input_.Read({frame, kFrameBytes}) != kFrameBytes) {
        throw ToolError(where + "truncated (the stream ends inside the picture)");
    }
    // Skip the chroma planes in small pieces; only the luma is kept.
    uint8_t sink[4096];
    // This must run even though the bytes are dropped, as the next FRAME line starts right behind
    // them. For 65280 bytes it takes 15 pieces of 4096 and one of 3840; for mono, none.
    size_t left = header_.chromaBytes;
    while (left > 0) {
        const size_t want = std::min(left, sizeof(sink));
        if (input_.Read({sink, want}) != want) {
            throw ToolError(where + "truncated (the stream ends inside the chroma planes)");
        }
        left -= want;
    }
    ++frames_;
    return true;
}

// Checks everything before the first write, so `frame` is untouched when this throws. Bytes after
// the last pixel are ignored.
void DecodePgm(std::span<const uint8_t> bytes, const std::string& name, uint8_t* frame) {
    const std::string where = Quote(name) + ": ";
    size_t pos = 0;
    if (bytes.size() < 2 || bytes[0] != 'P') {
        throw ToolError(where + "not a PGM image (no P5 magic)");
    }
    if (bytes[1] != '5') {
        if (bytes[1] == '2') {
            throw ToolError(where + "plain (ASCII, P2) PGM is not supported; use binary P5");
        }
        throw ToolError(where + "not a binary PGM image (magic P" +
                        Printable(std::string_view(reinterpret_cast<const char*>(bytes.data()) + 1, 1)) +
                        ", expected P5)");
    }
    pos = 2;
    auto isSpace = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    // Header fields are separated by white space; '#' starts a comment that
    // runs to the end of its line.
    auto readField = [&](const char* what) -> int64_t {
        bool sawSpace = false;
        while (pos < bytes.size()) {
            if (isSpace(bytes[pos])) {
                sawSpace = true;
                ++pos;
            } else if (bytes[pos] == '#') {
                // Stops on the line end without consuming it, so the outer loop counts it as white
                // space: "P5#note" followed by a new line and "480" is accepted.
                while (pos < bytes.size() && bytes[pos] != '\n' && bytes[pos] != '\r') {
                    ++pos;
                }
            } else {
                break;
            }
        }
        if (!sawSpace) {
            throw ToolError(where + "malformed PGM header (no white space before the " + what + ")");
        }
        const size_t start = pos;
        while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
            ++pos;
        }
        const int64_t value = ParseDimension(
            std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, pos - start));
        // Covers a field with no digits, such as "-5" or the end of the data, and one of more than
        // nine digits.
        if (value < 0) {
            throw ToolError(where + "malformed PGM header (bad " + what + ")");
        }
        return value;
    };
    const int64_t width = readField("width");
    const int64_t height = readField("height");
    const int64_t maxval = readField("maxval");
    if (pos >= bytes.size() || !isSpace(bytes[pos])) {
        throw ToolError(where + "malformed PGM header (no white space after the maxval)");
    }
    // No loop here: a pixel may itself have the value of a blank or of '#', and skipping it would
    // shift the whole picture.
    ++pos;  // exactly one white-space byte before the pixels
    // Zero has to be refused before the scaling below, which divides by maxval.
    if (maxval == 0 || maxval > 65535) {
        throw ToolError(where + "malformed PGM header (maxval " + std::to_string(maxval) + ")");
    }
    if (maxval > 255) {
        throw ToolError(where + "16-bit PGM (maxval " + std::to_string(maxval) +
                        ") is not supported; use 8-bit grey");
    }
    if (width != kFrameWidth || height != kFrameHeight) {
        throw ToolError(where + "image size " + SizeText(width, height) + ", expected 480x272");
    }
    // `pos` was below the size before its last step, so it is now at most equal to it and the
    // subtraction cannot wrap.
    if (bytes.size() - pos < kFrameBytes) {
        throw ToolError(where + "truncated PGM: " + std::to_string(bytes.size() - pos) +
                        " pixel bytes, expected 130560");
    }
    const uint8_t* pixels = bytes.data() + pos;
    for (size_t i = 0; i < kFrameBytes; ++i) {
        uint32_t v = pixels[i];
        if (maxval != 255) {
            // Stretches 0..maxval to 0..255, and adding half of maxval rounds to nearest: with
            // maxval 100, a sample of 50 gives (12750 + 50) / 100 = 128. Samples above maxval
            // become 255; unclamped, 200 would give 510 and end up as 254 in a byte.
            v = v >= static_cast<uint32_t>(maxval)
                    ? 255u
                    : (v * 255u + static_cast<uint32_t>(maxval) / 2u) / static_cast<uint32_t>(maxval);
        }
        frame[i] = static_cast<uint8_t>(v);
    }
}

}  // namespace upflow::tools
