#include "run/tool_run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>

#include "output/event_publisher.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

// Standard output as a pipe or a disk that fails at the first write of a line
// holding `trigger`, with errno `error`, and at every write after it.
class FailingOutput final : public std::streambuf {
public:
    FailingOutput(std::string trigger, int error) : trigger_(std::move(trigger)), error_(error) {
        previous_ = std::cout.rdbuf(this);
    }
    ~FailingOutput() override {
        std::cout.rdbuf(previous_);
        std::cout.clear();
    }
    const std::string& text() const { return text_; }

protected:
    int_type overflow(int_type c) override {
        if (!failed_ && c != traits_type::eof()) {
            line_ += traits_type::to_char_type(c);
            if (line_.find(trigger_) != std::string::npos) {
                failed_ = true;
            } else if (c == '\n') {
                text_ += line_;
                line_.clear();
            }
        }
        if (failed_) {
            errno = error_;
            return traits_type::eof();
        }
        return c;
    }

private:
    std::string trigger_;
    int error_;
    std::streambuf* previous_ = nullptr;
    bool failed_ = false;
    std::string line_;
    std::string text_;  // the whole lines written before the failure
};

class BlankFrames final : public FrameSource {
public:
    explicit BlankFrames(int64_t count) : left_(count) {}
    bool Next(uint8_t* frame) override {
        std::fill_n(frame, UPFLOW_FRAME_BYTES, uint8_t{0});
        return left_-- > 0;
    }
    std::string Describe() const override { return "blank frames"; }

private:
    int64_t left_;
};

// Publishes the same object on every frame, so it is still held at the end.
class OneObject final : public FrameBackend {
public:
    void Process(const uint8_t*, int64_t index, FrameResult& out) override {
        out.results.resultCount = 1;
        out.results.results[0] = ObjectRect{100, 80, 30, 60, {0, 0}, 1500, 0.8f};
        out.time = static_cast<double>(index) / 25.0;
        out.unixTime = 1.7e9 + out.time;
    }
    std::optional<double> Fps() const override { return 25.0; }
};

// A TCP port on the loopback that refuses every connection: bound, never
// listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The leave lines of the objects held at the end are standard output like
// any other: a reader that goes just then ends the run quietly, a full disk
// is named.
TEST(RunFramesTest, ShutdownLinesAreCheckedLikeEveryOtherWrite) {
    struct Case {
        int error;
        int status;
        const char* message;
    } const kCases[] = {
        {EPIPE, kExitOutputClosed, ""},
        {ENOSPC, kExitFailure, "cannot write standard output: No space left on device"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(ErrnoText(c.error));
        RunOptions options;
        options.noProgress = true;
        options.eventsOnly = true;
        BlankFrames source(3);
        OneObject backend;
        FailingOutput output("\"reason\":\"shutdown\"", c.error);
        try {
            RunFrames("upflow-test", options, source, backend);
            ADD_FAILURE() << "the failed write went unnoticed";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The run got as far as the shutdown lines: the start and appear lines are out.
        EXPECT_NE(output.text().find("\"type\":\"appear\""), std::string::npos) << output.text();
    }
}

// Events that MQTT could not deliver fail the run at its end, and its one end
// line says so.
TEST(RunFramesTest, UndeliveredEventsAreTheOneEndLinesError) {
    if (!MqttBuiltIn()) {
        GTEST_SKIP() << "built without libmosquitto";
    }
    RefusingPort broker;
    ASSERT_NE(broker.port(), 0);
    RunOptions options;
    options.noProgress = true;
    options.eventsOnly = true;
    MqttConfig config;
    config.host = "127.0.0.1";
    config.port = broker.port();
    config.cameraId = "test";
    config.clientId = "upflow-test";
    options.mqttConfig = config;
    BlankFrames source(3);
    OneObject backend;
    FailingOutput output("a line no run writes", 0);
    try {
        RunFrames("upflow-test", options, source, backend);
        ADD_FAILURE() << "the undelivered events went unnoticed";
    } catch (const ToolError& e) {
        EXPECT_EQ(e.status(), kExitFailure);
        EXPECT_NE(std::string(e.what()).find("not delivered"), std::string::npos) << e.what();
    }
    const std::string& text = output.text();
    size_t ends = 0;
    for (size_t at = text.find("\"type\":\"end\""); at != std::string::npos; at = text.find("\"type\":\"end\"", at + 1)) {
        ++ends;
    }
    EXPECT_EQ(ends, 1u) << text;
    EXPECT_NE(text.find("\"error\":\"MQTT: "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1).rfind("{\"type\":\"end\"", 0), 0u)
        << "the end line is not the last: " << text;
}

}  // namespace
}  // namespace upflow::tools
