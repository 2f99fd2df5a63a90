/*
 * Runs ffmpeg as a child process on a network address and keeps frames coming across drops.
 * NetworkSource builds the script that names the stream once; TryConnect pipes it to a new ffmpeg,
 * whose Y4M output a Y4mReader parses through WatchedInput, which adds a deadline and relays
 * ffmpeg's messages. When a read fails, Next works out a reason, and Drop discards the connection,
 * reports the loss and waits before Next connects again. The pause, the attempt count and the
 * frame index live in NetworkSource because they must outlast a connection. The functions at the
 * end recognise, mask and assemble addresses.
 */
#include "input/network_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "input/byte_input.h"
#include "input/child_process.h"
#include "input/frame_readers.h"
#include "input/video_decoder.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSchemes[] = {"rtsp://", "rtsps://", "http://", "https://", "udp://", "srt://"};

// The pause before the first new attempt after a drop, doubled after every
// failed attempt up to the longest.
constexpr double kFirstPause = 1.0;
constexpr double kLongestPause = 30.0;

// What ffmpeg may open for a stream: the script on its standard input and
// the network protocols under the schemes above, never a local file.
constexpr const char* kProtocols = "pipe,http,https,tcp,tls,rtsp,rtsps,rtp,srtp,udp,srt,crypto,httpproxy";

// Keeps the unreserved URL characters and writes any other byte as % and two hex digits, high half
// first: '@' is 0x40 and becomes "%40". An encoded user name or password therefore cannot contain
// a character that ends or splits the authority.
std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The authority of the URL starting at `text[begin]` (just after "://") ends here.
size_t AuthorityEnd(const std::string& text, size_t begin) {
    size_t end = begin;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != '\'' && text[end] != '"' && !std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    return end;
}

// Rounds to one decimal for messages: 2.34 gives "2.3" and 10.0 gives "10".
std::string Seconds(double s) {
    std::ostringstream out;
    out << std::round(s * 10.0) / 10.0;
    return out.str();
}

// An ffmpeg message without the "[tcp @ 0x55d0c3a1b680] " it starts with.
std::string WithoutContext(const std::string& line) {
    if (!line.empty() && line.front() == '[') {
        const size_t close = line.find("] ");
        // A missing " @ 0x" yields npos, which is never below `close`, so a line that merely
        // starts with a bracket is returned whole.
        if (close != std::string::npos && line.find(" @ 0x") < close) {
            return line.substr(close + 2);
        }
    }
    return line;
}

// ffmpeg's output and its messages, read together so that neither pipe
// fills while we wait on the other. Waiting ends at a deadline (the stream
// has stalled) or on a signal. Every message line goes to `onMessage`.
class WatchedInput final : public ByteInput {
public:
    // Takes over errFd and closes it; outFd stays with the ChildProcess it came from and must
    // remain open as long as this object reads.
    WatchedInput(int outFd, int errFd, std::string name, std::function<void(const std::string&)> onMessage)
        : outFd_(outFd), errFd_(errFd), name_(std::move(name)), onMessage_(std::move(onMessage)) {}
    ~WatchedInput() override {
        if (errFd_ >= 0) {
            ::close(errFd_);
        }
    }
    // A copy would close the same errFd_ a second time.
    WatchedInput(const WatchedInput&) = delete;
    WatchedInput& operator=(const WatchedInput&) = delete;

    void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    bool stalled() const { return stalled_; }

    // Returns fewer bytes than asked only when ffmpeg's output has ended. A stall, a signal or a
    // system error leaves by exception, and the part of the frame already read is lost with it.
    size_t Read(std::span<uint8_t> out) override {
        size_t done = 0;
        while (done < out.size()) {
            ThrowIfReadInterrupted();
            const Clock::time_point now = Clock::now();
            // The deadline is fixed for the whole call and not extended by arriving bytes, so a
            // stream that trickles too slowly to complete a frame also counts as stalled.
            if (now >= deadline_) {
                stalled_ = true;
                throw ToolError("stalled");
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            // The wait is kept within 1 to 100 ms. The upper bound brings the loop back to the
            // interrupt check at least about ten times a second; the lower one avoids a busy loop
            // when under a millisecond is left and the cast gives 0. Once errFd_ is closed only
            // the first entry is polled.
            const int polled = ::poll(fds, errFd_ >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(left, 1, 100)));
            if (polled < 0 && errno != EINTR) {
                throw ToolError("cannot wait on " + name_ + ": " + ErrnoText(errno));
            }
            // A timeout or a signal: back to the top, where the interrupt and the deadline are
            // checked.
            if (polled <= 0) {
                continue;
            }
            // A hang-up counts as readable, so that ReadMessages sees the end of the pipe and
            // closes it. Otherwise poll would keep returning at once for a descriptor nobody
            // reads.
            if (errFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadMessages();
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::read(outFd_, out.data() + done, out.size() - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    throw ToolError("cannot read " + name_ + ": " + ErrnoText(errno));
                }
                if (n == 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
        }
        return done;
    }
    const std::string& Name() const override { return name_; }

    // The messages ffmpeg wrote before it ended.
    void DrainMessages() {
        while (errFd_ >= 0) {
            pollfd ready{errFd_, POLLIN, 0};
            // A timeout of 0 takes only what is already in the pipe, so this cannot hang if some
            // process still holds the other end open.
            if (::poll(&ready, 1, 0) <= 0) {
                break;
            }
            ReadMessages();
        }
        // A last line without a newline would otherwise be lost, and it may be the one that
        // explains the failure.
        if (!pending_.empty()) {
            onMessage_(pending_);
            pending_.clear();
        }
    }

private:
    void ReadMessages() {
        char chunk[4096];
        // Does a single read on a blocking pipe, so callers poll first. Text after the last
        // newline stays in pending_ for the next call: "a\nb" passes on "a" and keeps "b".
        const ssize_t n = ::read(errFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            return;
        }
        if (n <= 0) {
            ::close(errFd_);
            // -1 marks the pipe as finished for Read, DrainMessages and the destructor.
            errFd_ = -1;
            return;
        }
        pending_.append(chunk, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                onMessage_(line);
            }
        }
        if (pending_.size() > 4096) {  // a message without an end is cut, not kept growing
            onMessage_(pending_);
            pending_.clear();
        }
    }

    int outFd_;
    int errFd_;
    std::string name_;
    std::function<void(const std::string&)> onMessage_;
    std::string pending_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool stalled_ = false;
};

// One run of ffmpeg on the stream.
struct Connection {
    std::unique_ptr<ChildProcess> ffmpeg;  // declared first: ended last, after the reader
    std::unique_ptr<WatchedInput> input;
    std::unique_ptr<Y4mReader> reader;
};

class NetworkSource final : public FrameSource {
public:
    // Blocks until a first connection has delivered its Y4M header, retrying without limit. No
    // event handler can be set yet, so failures in this phase appear on stderr only.
    NetworkSource(const std::string& url, const StreamOptions& options)
        : shown_(MaskUrlUserinfo(url)),
          options_(options),
          script_(StreamOpenScript(UrlWithCredentials(url, options.username, options.password), options)) {
        // The rate of the first connection is the run's rate.
        Connect();
        const double rate = connection_->reader->header().frameRate;
        if (rate > 0.0) {
            rate_ = rate;
        }
    }

    // Never returns false: a live stream has no end, so the loop leaves with a frame or by an
    // exception, which is an interrupt or a failure to start ffmpeg.
    bool Next(uint8_t* frame) override {
        while (true) {
            if (!connection_) {
                Connect();
            }
            std::string reason;
            try {
                // Each frame gets the full allowance anew, 10 seconds by default.
                connection_->input->SetDeadline(Clock::now() + StallDuration());
                if (connection_->reader->ReadFrame(frame)) {
                    Delivered();
                    return true;
                }
                reason = EndReason("the stream ended");
            } catch (const ToolError& e) {
                // An interrupt must end the run; treated as a drop it would lead to a reconnection
                // instead.
                if (e.status() == kExitInterrupted) {
                    throw;
                }
                // After a stall the exception's text is only a marker, so the reason is worded
                // here. Other errors give way to ffmpeg's own message when there is one.
                reason = connection_->input->stalled() ? StallText() : EndReason(Clean(e.what()));
            }
            Drop(reason);
        }
    }

    std::optional<double> FrameRate() const override { return rate_; }
    std::string Describe() const override { return "stream " + shown_; }
    bool Live() const override { return true; }
    void SetEventHandler(std::function<void(const SourceEvent&)> handler) override {
        handler_ = std::move(handler);
    }

private:
    Clock::duration StallDuration() const {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.stallSeconds));
    }
    std::string StallText() const { return "no frame for " + Seconds(options_.stallSeconds) + " s"; }

    // Masks the stream's user information and its secrets in a message.
    std::string Clean(std::string text) const {
        text = MaskUrlUserinfo(text);
        // ffmpeg may repeat the password outside a URL, either as given or in the encoded form it
        // received, so both are looked for.
        for (const std::string& secret : {options_.password, PercentEncode(options_.password)}) {
            if (secret.size() < 3) {
                continue;  // too short to find without blanking ordinary words
            }
            // The search resumes after the three asterisks just written, so the loop ends even for
            // a password that itself consists of asterisks.
            for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
                text.replace(at, secret.size(), "***");
            }
        }
        return text;
    }

    void Say(const std::string& line) const { std::cerr << options_.tool << ": " << line << '\n' << std::flush; }

    // Starts ffmpeg and waits for the Y4M header, which it writes with the
    // first decoded frame. Returns the reason when that fails.
    std::optional<std::string> TryConnect() {
        int script[2];
        int messages[2];
        if (::pipe2(script, O_CLOEXEC) != 0) {
            return "cannot create a pipe for ffmpeg: " + ErrnoText(errno);
        }
        if (::pipe2(messages, O_CLOEXEC) != 0) {
            ::close(script[0]);
            ::close(script[1]);
            return "cannot create a pipe for ffmpeg: " + ErrnoText(errno);
        }
        // The script is far smaller than a pipe's buffer: written whole before ffmpeg starts.
        const ssize_t written = ::write(script[1], script_.data(), script_.size());
        ::close(script[1]);
        // Cleared for each attempt, or EndReason would blame this one on a message from the
        // previous ffmpeg.
        firstMessage_.clear();
        auto connection = std::make_unique<Connection>();
        // The address travels in the script on standard input (pipe:0), not in the arguments,
        // because other users can read a process's command line and the address may hold the
        // password. "-safe 0" is needed since concat by default refuses file names that are URLs.
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                         "-f", "concat", "-safe", "0", "-protocol_whitelist", kProtocols,
                                         "-i", "pipe:0"};
        for (std::string& a : DecoderOutputArguments(/*y4m=*/true)) {
            argv.push_back(std::move(a));
        }
        try {
            // The child gets the read end of the script and the write end of the messages. The
            // parent's copies are closed straight afterwards: a write end left open here would
            // keep the message pipe from ever reporting its end.
            connection->ffmpeg = std::make_unique<ChildProcess>(argv, ChildProcess::Pipe::kReadItsOutput,
                                                                false, script[0], messages[1]);
        } catch (const ToolError&) {
            ::close(script[0]);
            ::close(messages[0]);
            ::close(messages[1]);
            throw;  // no ffmpeg at all: no retry mends that
        }
        ::close(script[0]);
        ::close(messages[1]);
        // A short write would leave ffmpeg with a truncated script. Returning destroys
        // `connection` and the child with it, and Connect tries again later.
        if (written != static_cast<ssize_t>(script_.size())) {
            ::close(messages[0]);
            return "cannot hand the stream's address to ffmpeg";
        }
        // From here on messages[0] belongs to the WatchedInput, so the later exits no longer close
        // it by hand.
        connection->input = std::make_unique<WatchedInput>(
            connection->ffmpeg->fd(), messages[0], "ffmpeg output of " + shown_, [this](const std::string& line) {
                const std::string clean = Clean(line);
                Say("ffmpeg: " + clean);
                // The first message names the cause; the later ones repeat it
                // from further up ("Impossible to open ...").
                if (firstMessage_.empty()) {
                    firstMessage_ = WithoutContext(clean);
                }
            });
        // The header gets the same allowance as a frame, and it has to cover connecting and
        // decoding the first frame.
        connection->input->SetDeadline(Clock::now() + StallDuration());
        try {
            connection->reader = std::make_unique<Y4mReader>(*connection->input);
        } catch (const ToolError& e) {
            if (e.status() == kExitInterrupted) {
                throw;
            }
            const bool stalled = connection->input->stalled();
            // EndReason works on connection_, so the failed connection is placed there for the
            // call and then dropped. The null pointer left behind is what tells Next that it has
            // to connect.
            connection_ = std::move(connection);
            const std::string reason = stalled ? StallText() : EndReason("no video from the stream");
            connection_.reset();
            return reason;
        }
        connection_ = std::move(connection);
        return std::nullopt;
    }

    // Until a connection delivers, with the pause growing after every failure.
    void Connect() {
        while (true) {
            // Counts the starts since the last drop: when the first new attempt fails and the
            // second delivers, the reconnected event reports 2.
            ++attempts_;
            const std::optional<std::string> failure = TryConnect();
            if (!failure) {
                return;
            }
            Say("source: cannot open " + shown_ + " (" + *failure + "); next attempt in " + Seconds(pause_) +
                " s");
            Pause();
        }
    }

    void Pause() {
        const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(pause_));
        while (Clock::now() < until) {
            ThrowIfReadInterrupted();
            // Sleeps in slices of at most 50 ms so that a signal is noticed soon, even in a pause
            // of 30 s.
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
        }
        ThrowIfReadInterrupted();
        // The pauses run 1, 2, 4, 8, 16, 30, 30 s: doubling 16 gives 32, which is capped.
        pause_ = std::min(pause_ * 2.0, kLongestPause);
    }

    // Why the connection ended: ffmpeg's first message, else its exit status,
    // else `otherwise`.
    std::string EndReason(const std::string& otherwise) {
        // Finish comes before the drain, so that messages ffmpeg writes while ending are in the
        // pipe by the time it is emptied.
        const int status = connection_->ffmpeg->Finish();
        connection_->input->DrainMessages();
        if (!firstMessage_.empty()) {
            return firstMessage_;
        }
        return status != 0 ? "ffmpeg " + ChildProcess::StatusText(status) : otherwise;
    }

    void Drop(const std::string& reason) {
        connection_.reset();  // ends ffmpeg and its process group
        SourceEvent event;
        event.state = SourceEvent::State::kLost;
        event.reason = reason;
        event.frame = delivered_;
        // Read before Pause doubles it, so the event and the message give the wait that really
        // follows.
        event.retrySeconds = pause_;
        Say("source: lost " + shown_ + " after frame " + std::to_string(delivered_) + " (" + reason +
            "); reconnecting in " + Seconds(pause_) + " s");
        if (handler_) {
            handler_(event);
        }
        // Stays set until a frame arrives. A connection that opens but yields no frame therefore
        // causes another kLost with no kReconnected in between.
        reconnecting_ = true;
        attempts_ = 0;
        Pause();
    }

    void Delivered() {
        const Clock::time_point now = Clock::now();
        if (reconnecting_) {
            SourceEvent event;
            event.state = SourceEvent::State::kReconnected;
            event.frame = delivered_;
            event.gapSeconds = std::chrono::duration<double>(now - lastFrame_).count();
            event.attempts = attempts_;
            if (rate_) {
                // The gap spans one frame interval more than the frames missing from it: 2.0 s at
                // 25 frames per second is 50 intervals, so 49 lost frames. A very short gap rounds
                // to 0 and would give -1, hence the floor at 0.
                event.framesLost = std::max<int64_t>(0, std::llround(event.gapSeconds * *rate_) - 1);
            }
            Say("source: reconnected to " + shown_ + " after " + Seconds(event.gapSeconds) + " s" +
                (event.framesLost ? " (about " + std::to_string(*event.framesLost) + " frames lost)" : ""));
            if (handler_) {
                handler_(event);
            }
            reconnecting_ = false;
        }
        // Only a delivered frame resets the pause, not a mere connection, so a server that accepts
        // and drops at once still meets growing pauses.
        pause_ = kFirstPause;
        attempts_ = 0;
        lastFrame_ = now;
        // Raised last, so the event above carries the zero-based index of the frame being
        // delivered.
        ++delivered_;
    }

    std::string shown_;
    StreamOptions options_;
    std::string script_;
    std::unique_ptr<Connection> connection_;
    // Set from the first connection only; later headers do not change it, so the rate callers see
    // stays constant through the run.
    std::optional<double> rate_;
    std::function<void(const SourceEvent&)> handler_;
    std::string firstMessage_;
    double pause_ = kFirstPause;
    int32_t attempts_ = 0;
    bool reconnecting_ = false;
    int64_t delivered_ = 0;
    // Starts at construction, so if the stream drops before its first frame the gap is measured
    // from there.
    Clock::time_point lastFrame_ = Clock::now();
};

}  // namespace

bool IsNetworkUrl(const std::string& input) {
    std::string lower = input.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(kSchemes), std::end(kSchemes),
                       [&](const char* scheme) { return lower.rfind(scheme, 0) == 0; });
}

std::string MaskUrlUserinfo(const std::string& text) {
    std::string out;
    size_t from = 0;
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", from)) {
        const size_t begin = scheme + 3;
        const size_t end = AuthorityEnd(text, begin);
        const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        out.append(text, from, begin - from);
        if (at != std::string::npos && at > begin && at < end) {
            out += "***";
            out.append(text, at, end - at);
        } else {
            out.append(text, begin, end - begin);
        }
        // Continues after this authority, so a message naming several URLs has each one masked.
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string UrlWithCredentials(const std::string& url, const std::string& username,
                               const std::string& password) {
    if (username.empty() && password.empty()) {
        return url;
    }
    const size_t begin = url.find("://") + 3;
    std::string userinfo = PercentEncode(username);
    if (!password.empty()) {
        userinfo += ':';
        userinfo += PercentEncode(password);
    }
    return url.substr(0, begin) + userinfo + "@" + url.substr(begin);
}

std::string StreamOpenScript(const std::string& url, const StreamOptions& options) {
    std::string quoted = "'";
    for (char c : url) {
        // The script is read line by line, so a newline in the address could end the file
        // directive and begin another one.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw ToolError(MaskUrlUserinfo(url) + ": a control character in the address", kExitUsage);
        }
        // Inside single quotes nothing can be escaped, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    std::string script = "ffconcat version 1.0\nfile " + quoted + "\n";
    std::string lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("rtsp", 0) == 0) {
        script += std::string("option rtsp_transport ") + (options.rtspOverUdp ? "udp" : "tcp") + "\n";
    }
    return script;
}

std::unique_ptr<FrameSource> OpenNetworkStream(const std::string& url, const StreamOptions& options) {
    const size_t begin = url.find("://") + 3;
    const size_t end = AuthorityEnd(url, begin);
    const size_t at = url.find('@', begin);
    if (at < end && at > begin) {
        throw ToolError(MaskUrlUserinfo(url) +
                            ": the address carries a user name or password; give them in "
                            "--stream-credentials FILE or UPFLOW_STREAM_USERNAME and UPFLOW_STREAM_PASSWORD, "
                            "never on the command line",
                        kExitUsage);
    }
    return std::make_unique<NetworkSource>(url, options);
}

}  // namespace upflow::tools
