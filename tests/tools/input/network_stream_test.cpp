#include "input/network_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

TEST(NetworkStreamTest, OnlyStreamSchemesAreStreams) {
    for (const char* url : {"rtsp://cam/1", "RTSPS://cam/1", "http://h/x.ts", "https://h/x", "udp://@:1234",
                            "srt://h:9000"}) {
        EXPECT_TRUE(IsNetworkUrl(url)) << url;
    }
    for (const char* other : {"clip.mp4", "-", "file:clip.mp4", "ftp://h/x", "rtsp:/cam", "./http://x"}) {
        EXPECT_FALSE(IsNetworkUrl(other)) << other;
    }
}

TEST(NetworkStreamTest, UserinfoIsMaskedWhereverAUrlAppears) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"rtsp://cam:554/s", "rtsp://cam:554/s"},
        {"rtsp://u:p@cam:554/s", "rtsp://***@cam:554/s"},
        {"http://u%40x:p%3A@h/a@b", "http://***@h/a@b"},  // an @ in the path is not userinfo
        {"Impossible to open 'http://bob:pw@h/x' and rtsp://a:b@c", "Impossible to open 'http://***@h/x' and rtsp://***@c"},
        {"no url here, only user@host", "no url here, only user@host"},
        {"udp://@:1234", "udp://@:1234"},  // no user: nothing to hide
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskUrlUserinfo(c.text), c.shown) << c.text;
    }
}

TEST(NetworkStreamTest, CredentialsArePercentEncodedIntoTheUrl) {
    EXPECT_EQ(UrlWithCredentials("rtsp://cam/s", "", ""), "rtsp://cam/s");
    EXPECT_EQ(UrlWithCredentials("rtsp://cam/s", "bob", ""), "rtsp://bob@cam/s");
    EXPECT_EQ(UrlWithCredentials("http://h:80/x", "a@b", "p:w/@ '"), "http://a%40b:p%3Aw%2F%40%20%27@h:80/x");
}

TEST(NetworkStreamTest, OpenScriptQuotesTheUrlAndNamesTheRtspTransport) {
    StreamOptions options;
    EXPECT_EQ(StreamOpenScript("http://h/it's.ts", options), "ffconcat version 1.0\nfile 'http://h/it'\\''s.ts'\n");
    EXPECT_EQ(StreamOpenScript("rtsp://cam/s", options),
              "ffconcat version 1.0\nfile 'rtsp://cam/s'\noption rtsp_transport tcp\n");
    options.rtspOverUdp = true;
    EXPECT_EQ(StreamOpenScript("RTSPS://cam/s", options),
              "ffconcat version 1.0\nfile 'RTSPS://cam/s'\noption rtsp_transport udp\n");
    // A line break would start a line of its own in the script.
    EXPECT_THROW(StreamOpenScript("http://h/x\nfile '/etc/passwd'", options), ToolError);
}

TEST(NetworkStreamTest, AUrlCarryingCredentialsIsRefusedWithoutShowingThem) {
    try {
        OpenNetworkStream("rtsp://bob:hunter2@cam/s", StreamOptions{});
        FAIL() << "accepted";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.status(), kExitUsage);
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("--stream-credentials"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace upflow::tools
