#include "input/frame_source.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "input/byte_input.h"
#include "input/child_process.h"
#include "input/frame_readers.h"
#include "scene/scene_generator.h"
#include "run/tool_error.h"

namespace upflow::tools {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& name) { return "'" + name + "'"; }

// Gives back the bytes that were read to sniff the format, then the rest.
class PrefixedInput final : public ByteInput {
public:
    PrefixedInput(std::vector<uint8_t> prefix, std::unique_ptr<FdInput> rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    size_t Read(std::span<uint8_t> out) override {
        size_t done = 0;
        if (position_ < prefix_.size()) {
            done = std::min(out.size(), prefix_.size() - position_);
            std::memcpy(out.data(), prefix_.data() + position_, done);
            position_ += done;
        }
        if (done < out.size()) {
            done += rest_->Read(out.subspan(done));
        }
        return done;
    }
    const std::string& Name() const override { return rest_->Name(); }

private:
    std::vector<uint8_t> prefix_;
    size_t position_ = 0;
    std::unique_ptr<FdInput> rest_;
};

constexpr size_t kY4mMagicLength = 9;

std::unique_ptr<FdInput> OpenInput(const std::string& path) {
    if (path == "-") {
        return std::make_unique<FdInput>(0, "standard input", /*owned=*/false);
    }
    return std::make_unique<FdInput>(FdInput::OpenFile(path));
}

class RawSource final : public FrameSource {
public:
    RawSource(std::unique_ptr<ByteInput> input, std::optional<int64_t> count)
        : input_(std::move(input)), reader_(*input_), count_(count) {}
    bool Next(uint8_t* frame) override { return reader_.ReadFrame(frame); }
    std::optional<int64_t> FrameCount() const override { return count_; }
    std::string Describe() const override { return "raw " + input_->Name(); }

private:
    std::unique_ptr<ByteInput> input_;
    RawReader reader_;
    std::optional<int64_t> count_;
};

class Y4mSource final : public FrameSource {
public:
    explicit Y4mSource(std::unique_ptr<ByteInput> input) : input_(std::move(input)), reader_(*input_) {}
    bool Next(uint8_t* frame) override { return reader_.ReadFrame(frame); }
    std::optional<double> FrameRate() const override {
        const double rate = reader_.header().frameRate;
        return rate > 0.0 ? std::optional<double>(rate) : std::nullopt;
    }
    std::string Describe() const override { return "y4m " + input_->Name(); }

private:
    std::unique_ptr<ByteInput> input_;
    Y4mReader reader_;
};

class PgmSource final : public FrameSource {
public:
    PgmSource(std::vector<fs::path> files, std::string name)
        : files_(std::move(files)), name_(std::move(name)) {}
    bool Next(uint8_t* frame) override {
        if (next_ >= files_.size()) {
            return false;
        }
        const std::string path = files_[next_++].string();
        FdInput file = FdInput::OpenFile(path);
        // A 480 x 272 PGM is the pixels plus a short header; a much larger
        // file is not one, and is not read whole.
        constexpr size_t kLimit = kFrameBytes + 4096;
        std::vector<uint8_t> bytes(kLimit + 1);
        bytes.resize(file.Read(bytes));
        DecodePgm(bytes, path, frame);
        return true;
    }
    std::optional<int64_t> FrameCount() const override { return static_cast<int64_t>(files_.size()); }
    std::string Describe() const override { return "pgm " + name_; }

private:
    std::vector<fs::path> files_;
    std::string name_;
    size_t next_ = 0;
};

// One PGM frame from a stream (a FIFO that was probed).
class PgmStreamSource final : public FrameSource {
public:
    explicit PgmStreamSource(std::unique_ptr<ByteInput> input) : input_(std::move(input)) {}
    bool Next(uint8_t* frame) override {
        if (done_) {
            return false;
        }
        done_ = true;
        constexpr size_t kLimit = kFrameBytes + 4096;
        std::vector<uint8_t> bytes(kLimit + 1);
        bytes.resize(input_->Read(bytes));
        DecodePgm(bytes, input_->Name(), frame);
        return true;
    }
    std::optional<int64_t> FrameCount() const override { return 1; }
    std::string Describe() const override { return "pgm " + input_->Name(); }

private:
    std::unique_ptr<ByteInput> input_;
    bool done_ = false;
};

// "30000/1001" as ffprobe writes rates; 0 for "0/0" and anything unusable.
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

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return path != "-" && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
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
    // input) instead of opening `path` itself.
    explicit VideoSource(const std::string& path, std::unique_ptr<StreamFeeder> stream = nullptr)
        : path_(path),
          // ffprobe reads the file too: only a file can be read twice.
          facts_(IsRegularFile(path) && !stream ? ProbeVideo(path) : VideoFacts{}),
          stream_(std::move(stream)),
          ffmpeg_({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                   path == "-" || stream_ ? std::string("pipe:0") : "file:" + path, "-an", "-sn", "-dn",
                   "-vf", "scale=480:272:flags=bilinear,format=gray", "-f", "rawvideo",
                   "-pix_fmt", "gray", "pipe:1"},
                  ChildProcess::Pipe::kReadItsOutput, /*keepStdin=*/path == "-",
                  stream_ ? stream_->childEnd() : -1),
          input_(ffmpeg_.fd(), "ffmpeg output of " + path, /*owned=*/false),
          reader_(input_) {
        if (stream_) {
            stream_->CloseChildEnd();
        }
    }
    bool Next(uint8_t* frame) override {
        if (done_) {
            return false;
        }
        bool got = false;
        try {
            got = reader_.ReadFrame(frame);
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
    std::optional<double> FrameRate() const override { return facts_.rate; }

private:
    std::string path_;
    VideoFacts facts_;
    std::unique_ptr<StreamFeeder> stream_;  // outlives ffmpeg_: it is ended first
    ChildProcess ffmpeg_;
    FdInput input_;
    RawReader reader_;
    bool done_ = false;
};

class SceneSource final : public FrameSource {
public:
    SceneSource(scene::SceneSpec plan, std::string name) : spec_(std::move(plan)), name_(std::move(name)) {}
    bool Next(uint8_t* frame) override {
        if (next_ >= spec_.frameCount) {
            return false;
        }
        scene::RenderFrame(spec_, next_++, frame);
        return true;
    }
    std::optional<int64_t> FrameCount() const override { return spec_.frameCount; }
    std::string Describe() const override { return "scene " + name_; }

private:
    scene::SceneSpec spec_;
    std::string name_;
    int32_t next_ = 0;
};

// Stops a source after a number of frames.
class LimitedSource final : public FrameSource {
public:
    LimitedSource(std::unique_ptr<FrameSource> inner, int64_t limit)
        : inner_(std::move(inner)), limit_(limit) {}
    bool Next(uint8_t* frame) override {
        if (taken_ >= limit_ || !inner_->Next(frame)) {
            return false;
        }
        ++taken_;
        return true;
    }
    std::optional<int64_t> FrameCount() const override {
        const std::optional<int64_t> inner = inner_->FrameCount();
        return inner ? std::min(*inner, limit_) : std::optional<int64_t>(limit_);
    }
    std::optional<double> FrameRate() const override { return inner_->FrameRate(); }
    std::string Describe() const override { return inner_->Describe(); }

private:
    std::unique_ptr<FrameSource> inner_;
    int64_t limit_;
    int64_t taken_ = 0;
};

std::unique_ptr<FrameSource> OpenPgmFolder(const std::string& path) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error) {
        throw ToolError("cannot read folder " + Quote(path) + ": " + error.message());
    }
    for (const fs::directory_entry& entry : it) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".pgm" && entry.is_regular_file(error)) {
            files.push_back(entry.path());
        }
    }
    if (files.empty()) {
        throw ToolError("folder " + Quote(path) + " holds no .pgm files");
    }
    std::sort(files.begin(), files.end());
    return std::make_unique<PgmSource>(std::move(files), path);
}

std::unique_ptr<FrameSource> OpenRawFile(const std::string& path) {
    std::unique_ptr<FdInput> input = OpenInput(path);
    struct stat info {};
    if (::fstat(input->fd(), &info) != 0) {
        // Without the size there is no frame count and no check that the file
        // holds whole frames; going on would hide that.
        throw ToolError("cannot examine " + Quote(path) + ": " + ErrnoText(errno));
    }
    if (S_ISREG(info.st_mode)) {
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        if (size == 0 || size % kFrameBytes != 0) {
            throw ToolError(Quote(path) + ": size " + std::to_string(size) +
                            " bytes is not a multiple of the frame size 130560 (480 x 272 grey bytes)");
        }
        return std::make_unique<RawSource>(std::move(input), static_cast<int64_t>(size / kFrameBytes));
    }
    return std::make_unique<RawSource>(std::move(input), std::nullopt);
}

std::string LowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::unique_ptr<FrameSource> OpenUnlimited(const SourceOptions& options) {
    if (!options.scene.empty()) {
        if (!options.input.empty()) {
            throw ToolError("give either an input or --scene, not both", kExitUsage);
        }
        scene::SceneSpec plan;
        if (!scene::BuiltinScene(options.scene, plan)) {
            std::string names;
            for (std::string_view n : scene::BuiltinSceneNames()) {
                names += (names.empty() ? "" : ", ") + std::string(n);
            }
            throw ToolError("unknown scene '" + options.scene + "' (known: " + names + ")", kExitUsage);
        }
        if (options.maxFrames >= 0) {
            plan.frameCount = static_cast<int32_t>(std::min<int64_t>(options.maxFrames, INT32_MAX));
        }
        return std::make_unique<SceneSource>(std::move(plan), options.scene);
    }
    const std::string& path = options.input;
    if (path.empty()) {
        throw ToolError("no input: give a file, a folder, '-' or --scene NAME", kExitUsage);
    }
    InputFormat format = options.format;
    if (path != "-") {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) {
            throw ToolError("cannot open " + Quote(path) + ": " +
                            (error ? error.message() : std::string("No such file or directory")));
        }
        if (fs::is_directory(status)) {
            if (format != InputFormat::kAuto && format != InputFormat::kPgm) {
                throw ToolError(Quote(path) + " is a folder; only --format pgm reads folders");
            }
            return OpenPgmFolder(path);
        }
    }
    switch (format) {
    case InputFormat::kRaw:
        return OpenRawFile(path);
    case InputFormat::kY4m:
        return std::make_unique<Y4mSource>(OpenInput(path));
    case InputFormat::kPgm:
        if (path == "-") {
            throw ToolError("--format pgm reads a file or a folder, not standard input", kExitUsage);
        }
        return std::make_unique<PgmSource>(std::vector<fs::path>{path}, path);
    case InputFormat::kVideo:
        return std::make_unique<VideoSource>(path);
    case InputFormat::kAuto:
        break;
    }
    const std::string ext = LowerExtension(path);
    if (ext == ".raw" || ext == ".gray" || ext == ".grey" || ext == ".y8") {
        return OpenRawFile(path);
    }
    // Otherwise the first bytes decide: Y4M and PGM say what they are.
    std::unique_ptr<FdInput> input = OpenInput(path);
    std::vector<uint8_t> head(kY4mMagicLength);
    head.resize(input->Read(head));
    auto startsWith = [&](std::string_view magic) {
        return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    if (startsWith("YUV4MPEG2")) {
        return std::make_unique<Y4mSource>(std::make_unique<PrefixedInput>(head, std::move(input)));
    }
    if (path == "-") {
        return std::make_unique<RawSource>(std::make_unique<PrefixedInput>(head, std::move(input)),
                                           std::nullopt);
    }
    if (!IsRegularFile(path)) {
        // A FIFO or a device: it cannot be opened again without losing what
        // was read, so the decoder gets those bytes and the rest from us.
        if (startsWith("P5") || startsWith("P2")) {
            return std::make_unique<PgmStreamSource>(std::make_unique<PrefixedInput>(head, std::move(input)));
        }
        return std::make_unique<VideoSource>(path, std::make_unique<StreamFeeder>(head, std::move(input)));
    }
    if (startsWith("P5") || startsWith("P2")) {
        return std::make_unique<PgmSource>(std::vector<fs::path>{path}, path);
    }
    return std::make_unique<VideoSource>(path);
}

}  // namespace

bool ParseInputFormat(const std::string& text, InputFormat& out) {
    static const std::pair<const char*, InputFormat> kNames[] = {
        {"auto", InputFormat::kAuto}, {"raw", InputFormat::kRaw},     {"y4m", InputFormat::kY4m},
        {"pgm", InputFormat::kPgm},   {"video", InputFormat::kVideo},
    };
    for (const auto& [name, format] : kNames) {
        if (text == name) {
            out = format;
            return true;
        }
    }
    return false;
}

std::unique_ptr<FrameSource> OpenFrameSource(const SourceOptions& options) {
    std::unique_ptr<FrameSource> source = OpenUnlimited(options);
    if (options.maxFrames >= 0 && options.scene.empty()) {
        return std::make_unique<LimitedSource>(std::move(source), options.maxFrames);
    }
    return source;
}

}  // namespace upflow::tools
