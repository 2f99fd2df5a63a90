#include "input/video_decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "input/child_process.h"
#include "input/frame_readers.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

std::string Quote(const std::string& name) { return "'" + name + "'"; }

}  // namespace

double RateFromFraction(const std::string& text) {
    const size_t slash = text.find('/');
    try {
        const double numerator = std::stod(text.substr(0, slash));
        const double denominator = slash == std::string::npos ? 1.0 : std::stod(text.substr(slash + 1));
        const double rate = denominator > 0.0 ? numerator / denominator : 0.0;
        return rate > 0.0 && rate <= 1000.0 ? rate : 0.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

namespace {

struct VideoFacts {
    std::optional<int64_t> frames;
    std::optional<double> rate;
};

// What ffprobe says about the first video stream of a file: its frame count
// (when the container declares one) and its frame rate (the average rate, or
// the base rate when the average is unknown). Nothing when ffprobe is missing
// or fails; ffmpeg then reports the file's problem itself.
VideoFacts ProbeVideo(const std::string& path) {
    VideoFacts facts;
    try {
        ChildProcess probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_frames,avg_frame_rate,r_frame_rate", "-of", "json", "file:" + path},
                           ChildProcess::Pipe::kReadItsOutput);
        FdInput output(probe.fd(), "ffprobe", /*owned=*/false);
        std::string text;
        uint8_t chunk[4096];
        size_t n = 0;
        while ((n = output.Read(chunk)) > 0 && text.size() < 65536) {
            text.append(reinterpret_cast<const char*>(chunk), n);
        }
        if (probe.Finish() != 0) {
            return facts;
        }
        const nlohmann::json info = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!info.is_object() || !info.contains("streams") || !info["streams"].is_array() ||
            info["streams"].empty() || !info["streams"][0].is_object()) {
            return facts;
        }
        const nlohmann::json& stream = info["streams"][0];
        const std::string frames = stream.value("nb_frames", std::string());
        if (!frames.empty() && frames.size() < 12 &&
            frames.find_first_not_of("0123456789") == std::string::npos && std::stoll(frames) > 0) {
            facts.frames = std::stoll(frames);
        }
        double rate = RateFromFraction(stream.value("avg_frame_rate", std::string()));
        if (rate == 0.0) {
            rate = RateFromFraction(stream.value("r_frame_rate", std::string()));
        }
        if (rate > 0.0) {
            facts.rate = rate;
        }
    } catch (const ToolError&) {
        // no ffprobe: neither count nor rate
    }
    return facts;
}

// Feeds ffmpeg's standard input from a FIFO (or another stream that cannot be
// opened twice) whose first bytes were read to recognise the format: those
// bytes first, then the rest as it comes. A thread of its own, with SIGINT,
// SIGTERM and SIGPIPE blocked so that the signals reach the main thread; it
// looks at its stop flag every 100 ms while the stream is quiet.
class StreamFeeder {
public:
    StreamFeeder(std::vector<uint8_t> prefix, std::unique_ptr<FdInput> stream)
        : prefix_(std::move(prefix)), stream_(std::move(stream)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw ToolError("cannot create a pipe for ffmpeg: " + ErrnoText(errno));
        }
        childEnd_ = ends[0];
        ourEnd_ = ends[1];
        sigset_t blocked, previous;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGPIPE);  // a gone ffmpeg shows as EPIPE
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        thread_ = std::thread([this] { Copy(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~StreamFeeder() {
        stop_ = true;
        CloseChildEnd();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    StreamFeeder(const StreamFeeder&) = delete;
    StreamFeeder& operator=(const StreamFeeder&) = delete;

    int childEnd() const { return childEnd_; }
    // Once ffmpeg has its copy, ours goes, so that ffmpeg's exit shows here
    // as a broken pipe.
    void CloseChildEnd() {
        if (childEnd_ >= 0) {
            ::close(childEnd_);
            childEnd_ = -1;
        }
    }

private:
    bool WriteAll(const uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(ourEnd_, data, size);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;  // ffmpeg has gone
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    void Copy() {
        std::vector<uint8_t> buffer(65536);
        bool open = WriteAll(prefix_.data(), prefix_.size());
        while (open && !stop_) {
            pollfd ready{stream_->fd(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, 100);
            if (polled == 0 || (polled < 0 && errno == EINTR)) {
                continue;
            }
            const ssize_t n = ::read(stream_->fd(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // the end of the stream (or an error ffmpeg then reports as a short input)
            }
            open = WriteAll(buffer.data(), static_cast<size_t>(n));
        }
        ::close(ourEnd_);  // ffmpeg sees the end of its input
    }

    std::vector<uint8_t> prefix_;
    std::unique_ptr<FdInput> stream_;
    int childEnd_ = -1;
    int ourEnd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class VideoSource final : public FrameSource {
public:
    // `stream`, when given, is what ffmpeg decodes (through its standard
    // input) instead of opening `path` itself. A regular file is probed first
    // and decoded to raw frames; anything else is decoded to Y4M, whose
    // header gives the rate without reading the input twice.
    VideoSource(const std::string& path, std::unique_ptr<StreamFeeder> stream = nullptr)
        : path_(path),
          y4m_(!IsRegularFile(path) || stream != nullptr),
          // ffprobe reads the file too: only a file can be read twice.
          facts_(y4m_ ? VideoFacts{} : ProbeVideo(path)),
          stream_(std::move(stream)),
          ffmpeg_(Arguments(path, stream_ != nullptr, y4m_), ChildProcess::Pipe::kReadItsOutput,
                  /*keepStdin=*/path == "-", stream_ ? stream_->childEnd() : -1),
          input_(ffmpeg_.fd(), "ffmpeg output of " + path, /*owned=*/false) {
        if (stream_) {
            stream_->CloseChildEnd();
        }
        try {
            if (y4m_) {
                y4mReader_.emplace(input_);  // waits for ffmpeg's header
            } else {
                rawReader_.emplace(input_);
            }
        } catch (const ToolError& e) {
            if (e.status() == kExitInterrupted) {
                // A signal while the input was still quiet: the run ends at
                // its first frame, with its outputs written as for any stop.
                interrupted_ = true;
                return;
            }
            // No header: ffmpeg could not decode the input; its status says why.
            const int status = ffmpeg_.Finish();
            throw ToolError("ffmpeg could not decode " + Quote(path_) + " (" +
                            (status != 0 ? ChildProcess::StatusText(status) : std::string("no video frames")) +
                            ")");
        }
    }
    bool Next(uint8_t* frame) override {
        if (interrupted_) {
            throw ToolError("interrupted", kExitInterrupted);
        }
        if (done_) {
            return false;
        }
        bool got = false;
        try {
            got = y4mReader_ ? y4mReader_->ReadFrame(frame) : rawReader_->ReadFrame(frame);
        } catch (const ToolError& e) {
            if (e.status() == kExitInterrupted) {
                throw;  // a signal: ffmpeg is ended with the source
            }
            got = false;  // a short last frame: ffmpeg failed; its status says why
        }
        if (!got) {
            done_ = true;
            const int status = ffmpeg_.Finish();
            if (status != 0) {
                throw ToolError("ffmpeg could not decode " + Quote(path_) + " (" +
                                ChildProcess::StatusText(status) + ")");
            }
        }
        return got;
    }
    std::string Describe() const override { return "video " + path_; }
    std::optional<int64_t> FrameCount() const override { return facts_.frames; }
    std::optional<double> FrameRate() const override {
        if (y4mReader_) {
            const double rate = y4mReader_->header().frameRate;
            return rate > 0.0 ? std::optional<double>(rate) : std::nullopt;
        }
        return facts_.rate;
    }

private:
    static std::vector<std::string> Arguments(const std::string& path, bool fed, bool y4m) {
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                         path == "-" || fed ? std::string("pipe:0") : "file:" + path};
        for (std::string& a : DecoderOutputArguments(y4m)) {
            argv.push_back(std::move(a));
        }
        return argv;
    }

    std::string path_;
    bool y4m_;
    VideoFacts facts_;
    std::unique_ptr<StreamFeeder> stream_;  // outlives ffmpeg_: it is ended first
    ChildProcess ffmpeg_;
    FdInput input_;
    std::optional<RawReader> rawReader_;
    std::optional<Y4mReader> y4mReader_;
    bool interrupted_ = false;
    bool done_ = false;
};

}  // namespace

std::vector<std::string> DecoderOutputArguments(bool y4m) {
    return {"-an", "-sn", "-dn", "-fps_mode", "passthrough", "-vf", "scale=480:272:flags=bilinear,format=gray",
            "-f", y4m ? "yuv4mpegpipe" : "rawvideo", "-pix_fmt", "gray", "pipe:1"};
}

std::unique_ptr<FrameSource> OpenVideoFile(const std::string& path) {
    return std::make_unique<VideoSource>(path);
}

std::unique_ptr<FrameSource> OpenVideoStandardInput() { return std::make_unique<VideoSource>("-"); }

std::unique_ptr<FrameSource> OpenVideoStream(const std::string& path, std::vector<uint8_t> head,
                                             std::unique_ptr<FdInput> stream) {
    return std::make_unique<VideoSource>(path, std::make_unique<StreamFeeder>(std::move(head), std::move(stream)));
}

}  // namespace upflow::tools
