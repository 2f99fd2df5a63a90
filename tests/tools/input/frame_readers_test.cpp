#include "input/frame_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

// Takes a std::string so that a case can join header text and pixel bytes before the conversion.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Each byte is 7 more than the one before, modulo 256: seed 1 starts 1, 8, 15. The step is odd, so
// the pattern repeats only after 256 bytes and a frame read a few bytes too early or late doesn't
// match. Different seeds differ in every byte.
std::vector<uint8_t> Picture(uint8_t seed) {
    std::vector<uint8_t> p(kFrameBytes);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return p;
}

// The two vectors must be distinct: inserting a vector's own range into itself is undefined.
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// The message of the ToolError that `f` throws, or "" when it throws none.
template <typename F>
std::string ErrorOf(F&& f) {
    // Only ToolError is turned into text; another exception leaves the helper and fails the test.
    // The callers search for non-empty fragments, so the "" of an accepted input fails them as
    // well.
    try {
        f();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

// Two frames per stream show that the reader finds the second one, which it can do only by passing
// over exactly the chroma bytes of the first.
TEST(Y4mReaderTest, ReadsLumaOfMonoAndFourTwoZeroStreams) {
    const std::vector<uint8_t> a = Picture(1), b = Picture(2);
    // The chroma field is the number of bytes after each luma plane: none for mono, and two planes
    // of 240x136, 65280 bytes, for 4:2:0.
    struct Case {
        const char* header;
        size_t chroma;
    } kCases[] = {
        {"YUV4MPEG2 W480 H272 F25:1 Ip A1:1 Cmono\n", 0},
        {"YUV4MPEG2 W480 H272 F30000:1001 C420jpeg XYSCSS=420JPEG\n", 2 * 240 * 136},
        {"YUV4MPEG2 H272 W480\n", 2 * 240 * 136},  // no C: 4:2:0
    };
    for (const Case& c : kCases) {
        std::vector<uint8_t> stream = Bytes(c.header);
        Append(stream, Bytes("FRAME\n"));
        Append(stream, a);
        stream.resize(stream.size() + c.chroma, 0x80);
        Append(stream, Bytes("FRAME Ixyz\n"));  // frame parameters are allowed
        Append(stream, b);
        stream.resize(stream.size() + c.chroma, 0x80);
        MemoryInput input(stream, "clip.y4m");
        Y4mReader reader(input);
        std::vector<uint8_t> frame(kFrameBytes);
        ASSERT_TRUE(reader.ReadFrame(frame.data())) << c.header;
        EXPECT_EQ(frame, a);
        ASSERT_TRUE(reader.ReadFrame(frame.data()));
        EXPECT_EQ(frame, b);
        // An input that ends right after a complete frame is a normal end, reported by false and
        // not by an exception.
        EXPECT_FALSE(reader.ReadFrame(frame.data()));
    }
}

TEST(Y4mReaderTest, RejectsMalformedStreamsWithAClearMessage) {
    const std::vector<uint8_t> picture = Picture(3);
    // Rows run from the stream header through the frame header to the pixel data. Those that need
    // a failure after a good frame embed a whole picture first, and the last one offers 6 chroma
    // bytes where 65280 are due.
    struct Case {
        std::string stream;
        const char* message;
    } kCases[] = {
        {"", "empty input"},
        {"RIFF....", "not a Y4M stream (it starts 'RIFF....')"},
        {"YUV4MPEG2 W480 H272", "truncated Y4M header"},
        {"YUV4MPEG", "not a Y4M stream"},
        {"YUV4MPEG2W480 H272\n", "not a Y4M stream"},
        {"YUV4MPEG2 W480\n", "lacks the frame height"},
        {"YUV4MPEG2 H272\n", "lacks the frame width"},
        {"YUV4MPEG2 W480x H272\n", "bad Y4M width '480x'"},
        {"YUV4MPEG2 W-1 H272\n", "bad Y4M width"},
        {"YUV4MPEG2 W480 H99999999999\n", "bad Y4M height"},
        {"YUV4MPEG2 W640 H480 Cmono\n", "frame size 640x480, expected 480x272"},
        {"YUV4MPEG2 W480 H272 C444\n", "pixel format C444 is not supported"},
        {"YUV4MPEG2 W480 H272 Cmono16\n", "pixel format Cmono16"},
        {"YUV4MPEG2 W480 H272 Q7\n", "unknown Y4M header field 'Q7'"},
        {"YUV4MPEG2 W480 H272 Cmono" + std::string(2000, ' ') + "\n", "longer than 1024 bytes"},
        {"YUV4MPEG2 W480 H272 Cmono\nFRAMES\n", "frame 0: expected 'FRAME'"},
        {"YUV4MPEG2 W480 H272 Cmono\nFRAME\n" + std::string(100, 'x'), "frame 0: truncated"},
        {"YUV4MPEG2 W480 H272 Cmono\nFRAME\n" + std::string(picture.begin(), picture.end()) + "FRA",
         "truncated Y4M frame header"},
        {"YUV4MPEG2 W480 H272\nFRAME\n" + std::string(picture.begin(), picture.end()) + "chroma",
         "ends inside the chroma planes"},
    };
    for (const Case& c : kCases) {
        const std::vector<uint8_t> bytes = Bytes(c.stream);
        // Construction and reading both happen inside the helper, so the test holds whether the
        // reader rejects the header at once or at the first frame.
        const std::string message = ErrorOf([&] {
            MemoryInput input(bytes, "bad.y4m");
            Y4mReader reader(input);
            std::vector<uint8_t> frame(kFrameBytes);
            // Draining the stream reaches errors that lie behind a good frame, such as the cut-off
            // "FRA". If a bad stream were accepted, the loop would end on false and leave an empty
            // message.
            while (reader.ReadFrame(frame.data())) {
            }
        });
        EXPECT_NE(message.find(c.message), std::string::npos)
            << "input " << c.stream.substr(0, 40) << " gave: '" << message << "'";
        // The message must also quote the name given to the input, so a user can tell which file
        // was bad.
        EXPECT_NE(message.find("'bad.y4m'"), std::string::npos) << message;
    }
}

TEST(PgmDecoderTest, DecodesHeadersWithCommentsAndScalesSmallMaxval) {
    const std::vector<uint8_t> picture = Picture(4);
    // Comments appear both on a line of their own and after the size, and the pixels start right
    // after the single newline that follows the maxval.
    std::vector<uint8_t> file = Bytes("P5\n# made by a test\n480 272 # size\n255\n");
    Append(file, picture);
    std::vector<uint8_t> frame(kFrameBytes);
    DecodePgm(file, "a.pgm", frame.data());
    EXPECT_EQ(frame, picture);

    // A space, a tab and a carriage return each separate header fields here, and the maxval below
    // 255 makes the decoder rescale the levels.
    std::vector<uint8_t> small = Bytes("P5 480\t272\r100\n");
    std::vector<uint8_t> levels(kFrameBytes, 50);
    levels[0] = 0;
    levels[1] = 100;
    levels[2] = 200;  // above maxval: taken as white
    Append(small, levels);
    DecodePgm(small, "b.pgm", frame.data());
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 255);
    EXPECT_EQ(frame[2], 255);
    EXPECT_EQ(frame[3], 128);  // 50 * 255 / 100, rounded
}

TEST(PgmDecoderTest, RejectsMalformedImagesWithAClearMessage) {
    // A full-sized picture, so that in the rows using it unchanged the header is the only thing
    // wrong. Dropping ten bytes gives the truncated case its count: 130560 - 10 = 130550.
    const std::string pixels(kFrameBytes, 'x');
    struct Case {
        std::string file;
        const char* message;
    } kCases[] = {
        {"", "not a PGM image"},
        {"GIF89a", "not a PGM image"},
        {"P2\n480 272\n255\n", "plain (ASCII, P2) PGM is not supported"},
        {"P6\n480 272\n255\n", "magic P6, expected P5"},
        {"P5480 272 255\n", "no white space before the width"},
        {"P5\n480 abc 255\n", "bad height"},
        {"P5\n480 272\n", "bad maxval"},
        {"P5\n480 272 255", "no white space after the maxval"},
        {"P5\n480 272 0\n" + pixels, "maxval 0"},
        {"P5\n480 272 65535\n" + pixels, "16-bit PGM"},
        {"P5\n640 480 255\n" + pixels, "image size 640x480, expected 480x272"},
        {"P5\n480 272 255\n" + pixels.substr(10), "truncated PGM: 130550 pixel bytes"},
        {"P5\n99999999999 272 255\n", "bad width"},
    };
    for (const Case& c : kCases) {
        const std::vector<uint8_t> bytes = Bytes(c.file);
        std::vector<uint8_t> frame(kFrameBytes);
        // The decoder gets a frame of full size even for files that declare another one, such as
        // 640x480, which must end in an error.
        const std::string message = ErrorOf([&] { DecodePgm(bytes, "bad.pgm", frame.data()); });
        EXPECT_NE(message.find(c.message), std::string::npos)
            << "input " << c.file.substr(0, 30) << " gave: '" << message << "'";
    }
}

TEST(RawReaderTest, NamesTheSizeOfAPartialLastFrame) {
    std::vector<uint8_t> bytes = Picture(5);
    // Two whole frames and 7 bytes: 2 * 130560 + 7 = 261127. The first keeps the pattern, and all
    // added bytes are 1.
    bytes.resize(2 * kFrameBytes + 7, 1);
    MemoryInput input(bytes, "standard input");
    RawReader reader(input);
    std::vector<uint8_t> frame(kFrameBytes);
    EXPECT_TRUE(reader.ReadFrame(frame.data()));
    EXPECT_EQ(frame, Picture(5));
    EXPECT_TRUE(reader.ReadFrame(frame.data()));
    // The leftover bytes matter only at the third read, after both whole frames were delivered.
    // The message must give the size of the whole input, not the 7 bytes left over.
    const std::string message = ErrorOf([&] { reader.ReadFrame(frame.data()); });
    EXPECT_NE(message.find("size 261127 bytes is not a multiple of the frame size 130560"), std::string::npos)
        << message;
}

}  // namespace
}  // namespace upflow::tools
