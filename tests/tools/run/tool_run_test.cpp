#include "run/tool_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>

#include "run/tool_error.h"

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

// The leave lines of the objects held at the end are standard output like
// any other: a reader that goes just then ends the run quietly, a full disk
// is named, as for every other line.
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

}  // namespace
}  // namespace upflow::tools
