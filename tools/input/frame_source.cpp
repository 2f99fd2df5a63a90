/*
 * Turns the user's source options into one object that yields frames. OpenFrameSource calls
 * OpenUnlimited, which tries in order a scene, a URL, a folder, a forced format, the file
 * extension and last the first bytes of the input. The raw, Y4M and PGM sources here own or open
 * their input and leave the parsing to the readers, while video and network input goes to other
 * openers. Bytes read to sniff the format are replayed through PrefixedInput, or left behind when
 * a regular file is opened again by path. A frame limit wraps the finished source, except for
 * scenes.
 */
#include "input/frame_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "input/byte_input.h"
#include "input/frame_readers.h"
#include "input/network_stream.h"
#include "input/video_decoder.h"
#include "scene/scene_generator.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& name) { return "'" + name + "'"; }

// Gives back the bytes that were read to sniff the format, then the rest.
class PrefixedInput final : public ByteInput {
public:
    PrefixedInput(std::vector<uint8_t> prefix, std::unique_ptr<FdInput> rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    // Serves what is left of the prefix, then fills the remainder of `out` from the rest in the
    // same call. With a 9-byte prefix, a first request for 130,560 bytes copies 9 and asks rest_
    // for 130,551, so the reader sees one unbroken stream.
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

// The length of "YUV4MPEG2", the longest magic tested in OpenUnlimited. A longer magic would need
// a larger value here, or startsWith could never match it.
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
    // Must stay declared before reader_: the reader is built on *input_, and the constructor's own
    // parameter has been moved from by then.
    std::unique_ptr<ByteInput> input_;
    RawReader reader_;
    std::optional<int64_t> count_;
};

class Y4mSource final : public FrameSource {
public:
    // The reader's constructor reads and checks the stream header, so a bad header throws while
    // the source is being opened, not at the first Next.
    explicit Y4mSource(std::unique_ptr<ByteInput> input) : input_(std::move(input)), reader_(*input_) {}
    bool Next(uint8_t* frame) override { return reader_.ReadFrame(frame); }
    std::optional<double> FrameRate() const override {
        const double rate = reader_.header().frameRate;
        // The header holds 0 for a missing or unusable rate; callers get nullopt instead and need
        // not know that convention.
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
        // The index moves on before the file is opened, so a call after a throw goes to the next
        // file instead of failing on the same one again.
        const std::string path = files_[next_++].string();
        FdInput file = FdInput::OpenFile(path);
        // A 480 x 272 PGM is the pixels plus a short header; a much larger
        // file is not one, and is not read whole.
        constexpr size_t kLimit = kFrameBytes + 4096;
        // At most 134,657 bytes (130,560 + 4,096 + 1) are read, then the buffer is cut to what
        // arrived, so DecodePgm sees the real length of a short file.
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
        // Set before reading: the stream's bytes are consumed even when decoding throws, so a
        // second attempt could not succeed.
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
        // The limit is tested first, so no frame beyond it is pulled from the inner source; on a
        // pipe or a live stream that read could block. A limit of 0 ends at once.
        if (taken_ >= limit_ || !inner_->Next(frame)) {
            return false;
        }
        ++taken_;
        return true;
    }
    std::optional<int64_t> FrameCount() const override {
        const std::optional<int64_t> inner = inner_->FrameCount();
        // The smaller of the two counts: 100 frames under a limit of 30 give 30, and 20 frames
        // give 20. When the inner count is unknown the limit is reported, which is then an upper
        // bound, as the input may end sooner.
        return inner ? std::min(*inner, limit_) : std::optional<int64_t>(limit_);
    }
    std::optional<double> FrameRate() const override { return inner_->FrameRate(); }
    std::string Describe() const override { return inner_->Describe(); }
    // The wrapper has to forward this and the handler below. The base class defaults would present
    // a limited network stream as not live and drop its events.
    bool Live() const override { return inner_->Live(); }
    void SetEventHandler(std::function<void(const SourceEvent&)> handler) override {
        inner_->SetEventHandler(std::move(handler));
    }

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
        // The overload with an error code returns false instead of throwing, so an entry that
        // cannot be examined is skipped. Folders named like images are skipped too.
        if (ext == ".pgm" && entry.is_regular_file(error)) {
            files.push_back(entry.path());
        }
    }
    if (files.empty()) {
        throw ToolError("folder " + Quote(path) + " holds no .pgm files");
    }
    // Directory order is unspecified, so sorting fixes the frame order. It compares names as text:
    // "frame10.pgm" comes before "frame2.pgm" unless the numbers are zero-padded.
    std::sort(files.begin(), files.end());
    return std::make_unique<PgmSource>(std::move(files), path);
}

std::unique_ptr<FrameSource> OpenRawFile(const std::string& path) {
    std::unique_ptr<FdInput> input = OpenInput(path);
    struct stat info {};
    // Asks the open descriptor, not the path, so the size belongs to the very file that will be
    // read and standard input redirected from a file is covered too.
    if (::fstat(input->fd(), &info) != 0) {
        // Without the size there is no frame count and no check that the file
        // holds whole frames; going on would hide that.
        throw ToolError("cannot examine " + Quote(path) + ": " + ErrnoText(errno));
    }
    if (S_ISREG(info.st_mode)) {
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        // Zero needs its own test because 0 % 130,560 is 0. A file of 391,680 bytes passes and
        // counts as 3 frames; one byte more leaves a remainder of 1 and is refused before any
        // frame is delivered.
        if (size == 0 || size % kFrameBytes != 0) {
            throw ToolError(Quote(path) + ": size " + std::to_string(size) +
                            " bytes is not a multiple of the frame size 130560 (480 x 272 grey bytes)");
        }
        return std::make_unique<RawSource>(std::move(input), static_cast<int64_t>(size / kFrameBytes));
    }
    // A pipe or device has no usable size, so the count stays unknown and a partial last frame is
    // found only by RawReader when it gets there.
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
        // The limit replaces the scene's own length, so it can lengthen a scene as well as shorten
        // it. It is capped at INT32_MAX because frameCount has 32 bits.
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
    // Tested before the file system is asked, since a URL would fail there as a path that does not
    // exist.
    if (IsNetworkUrl(path)) {
        if (format != InputFormat::kAuto && format != InputFormat::kVideo) {
            throw ToolError(MaskUrlUserinfo(path) + " is a network stream; only --format video reads one",
                            kExitUsage);
        }
        return OpenNetworkStream(path, options.stream);
    }
    if (path != "-") {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) {
            throw ToolError("cannot open " + Quote(path) + ": " +
                            (error ? error.message() : std::string("No such file or directory")));
        }
        // Folders are settled before the switch on the format, so the kPgm case below deals with a
        // single file only.
        if (fs::is_directory(status)) {
            if (format != InputFormat::kAuto && format != InputFormat::kPgm) {
                throw ToolError(Quote(path) + " is a folder; only --format pgm reads folders");
            }
            return OpenPgmFolder(path);
        }
    }
    // A format given by the user is final: neither the extension nor the content is looked at.
    // Only kAuto goes on below.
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
        return path == "-" ? OpenVideoStandardInput() : OpenVideoFile(path);
    case InputFormat::kAuto:
        break;
    }
    // Raw frames carry no magic, so only the name can identify them, and it is tested before
    // anything is read. "-" has no extension and falls through to the sniffing.
    const std::string ext = LowerExtension(path);
    if (ext == ".raw" || ext == ".gray" || ext == ".grey" || ext == ".y8") {
        return OpenRawFile(path);
    }
    // Otherwise the first bytes decide: Y4M and PGM say what they are.
    std::unique_ptr<FdInput> input = OpenInput(path);
    std::vector<uint8_t> head(kY4mMagicLength);
    // Cut to the bytes that arrived. Input shorter than 9 bytes is then handled by the size test
    // in startsWith.
    head.resize(input->Read(head));
    auto startsWith = [&](std::string_view magic) {
        return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    if (startsWith("YUV4MPEG2")) {
        return std::make_unique<Y4mSource>(std::make_unique<PrefixedInput>(head, std::move(input)));
    }
    // Standard input that is not Y4M is taken as raw whatever it starts with. It cannot be
    // rewound, so the sniffed bytes are put back in front.
    if (path == "-") {
        return std::make_unique<RawSource>(std::make_unique<PrefixedInput>(head, std::move(input)),
                                           std::nullopt);
    }
    if (!IsRegularFile(path)) {
        // A FIFO or a device: it cannot be opened again without losing what
        // was read, so the decoder gets those bytes and the rest from us.
        if (startsWith("P5") || startsWith("P2")) {
            // P2, the text form of PGM, is sent to DecodePgm as well, which takes P5 only, so it
            // does not reach ffmpeg.
            return std::make_unique<PgmStreamSource>(std::make_unique<PrefixedInput>(head, std::move(input)));
        }
        return OpenVideoStream(path, std::move(head), std::move(input));
    }
    if (startsWith("P5") || startsWith("P2")) {
        // A regular file can be read again from its start, so PgmSource opens the path anew and
        // the sniffed input is dropped.
        return std::make_unique<PgmSource>(std::vector<fs::path>{path}, path);
    }
    return OpenVideoFile(path);
}

}  // namespace

// The match is exact and case-sensitive, and `out` keeps its value when nothing matches.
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
    // Scenes are left out because OpenUnlimited has already put the limit into their frame count.
    // A negative limit means no wrapper.
    if (options.maxFrames >= 0 && options.scene.empty()) {
        return std::make_unique<LimitedSource>(std::move(source), options.maxFrames);
    }
    return source;
}

}  // namespace upflow::tools
