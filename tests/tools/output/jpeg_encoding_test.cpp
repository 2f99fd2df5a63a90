// JPEG encoding: what comes out decodes to the picture that went in, and bad
// arguments are refused with a message instead of reaching the encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "output/jpeg_encoding.h"
#include "base/tool_error.h"

#if __has_include(<turbojpeg.h>)
#include <turbojpeg.h>
// Encodes generated pictures and decodes them again with libturbojpeg itself, then bounds the mean
// difference per sample, since JPEG never gives back the exact bytes. The header serves as a
// switch: without it this macro stays undefined and the round trip is skipped, while the test of
// refused arguments still runs, as it needs no decoder.
#define UPFLOW_TEST_HAS_TURBOJPEG 1
#endif

namespace upflow::tools {
namespace {

// A picture with edges and gradients in every channel: a bright square on a
// diagonal ramp, channels offset so that a swapped channel order shows.
std::vector<uint8_t> TestPicture(int width, int height, int channels) {
    // The cast comes first so that the whole product is computed in size_t and not in int.
    std::vector<uint8_t> pixels(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer division places the square: at 17x9 it covers x 4 to 7 and y 2 to 3, and at
            // 1x1 it is empty, leaving one pixel of ramp.
            const bool square = x >= width / 4 && x < width / 2 && y >= height / 4 && y < height / 2;
            for (int c = 0; c < channels; ++c) {
                // The ramp stays within a byte: at 480x272 the last pixel gives 750 * 160 / 752 =
                // 159, and channel 2 adds 80, which makes 239.
                const int ramp = (x + y) * 160 / (width + height) + c * 40;
                pixels[(size_t(y) * width + x) * channels + c] = uint8_t(square ? 240 - c * 100 : ramp);
            }
        }
    }
    return pixels;
}

TEST(JpegEncodingTest, DecodesBackToThePictureWithinTheQualityLoss) {
    if (!JpegEncodingBuiltIn()) {
        GTEST_SKIP() << "built without libturbojpeg";
    }
#ifdef UPFLOW_TEST_HAS_TURBOJPEG
    struct Case {
        int width, height, channels, quality;
        double maxMeanError;
    } const kCases[] = {
        {480, 272, 1, 90, 2.0},
        {480, 272, 3, 90, 4.0},
        {17, 9, 3, 75, 14.0},  // no multiple of the 4:2:0 block; the square's edges weigh much
        {1, 1, 1, 50, 4.0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels);
        const std::vector<uint8_t> in = TestPicture(c.width, c.height, c.channels);
        const std::vector<unsigned char> jpeg = EncodeJpeg(in.data(), c.width, c.height, c.channels, c.quality);
        ASSERT_GE(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);  // start of image
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);  // end of image

        tjhandle decoder = tjInitDecompress();
        ASSERT_NE(decoder, nullptr);
        int width = 0, height = 0, subsampling = -1, colorspace = -1;
        ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace),
                  0);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(subsampling, c.channels == 1 ? TJSAMP_GRAY : TJSAMP_420);
        std::vector<uint8_t> out(in.size());
        // The pitch of 0 means rows without padding, the layout of TestPicture, so both buffers
        // can be compared index by index.
        ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), out.data(), c.width, 0, c.height,
                                c.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0),
                  0);
        tjDestroy(decoder);
        double error = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            error += std::abs(int(in[i]) - int(out[i]));
        }
        EXPECT_LE(error / double(in.size()), c.maxMeanError);
    }
#else
    GTEST_SKIP() << "no turbojpeg.h for the test's decoder";
#endif
}

TEST(JpegEncodingTest, BadArgumentsAreRefusedWithTheirReason) {
    // These 192 bytes hold 8x8 pixels of 3 channels. The 4 channel case would need 256, so it has
    // to be refused before a pixel is read.
    const std::vector<uint8_t> pixels(64 * 3, 128);
    struct Case {
        const uint8_t* pixels;
        int width, height, channels, quality;
        const char* reason;
    } const kCases[] = {
        {nullptr, 8, 8, 1, 80, "no picture"},
        {pixels.data(), 0, 8, 1, 80, "no picture"},
        {pixels.data(), 8, -1, 1, 80, "no picture"},
        {pixels.data(), 8, 8, 2, 80, "2 channels"},
        {pixels.data(), 8, 8, 4, 80, "4 channels"},
        {pixels.data(), 8, 8, 3, 0, "quality 0"},
        {pixels.data(), 8, 8, 3, 101, "quality 101"},
    };
    for (const Case& c : kCases) {
        try {
            EncodeJpeg(c.pixels, c.width, c.height, c.channels, c.quality);
            ADD_FAILURE() << "accepted: " << c.reason;
        } catch (const ToolError& e) {
            // A build without the encoder must throw a ToolError too, but its text need not name
            // the bad argument.
            if (JpegEncodingBuiltIn()) {
                EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace upflow::tools
