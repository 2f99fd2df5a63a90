/*
 * Turns the --onvif command line into the checked OnvifConfig that the device starts from.
 * AddOnvifOptions ties the flags to the plain strings of an OnvifOptions; once they are parsed,
 * ResolveOnvifOptions checks them one by one and throws ToolError at the first that cannot work.
 * The stream's encoding and size come from the user's text or, failing that, from a run of
 * ffprobe; both end in ParseStreamFormat, so the same limits hold for either source.
 */
#include "onvif/onvif_options.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>

#include "base/address_rules.h"
#include "base/credentials_file.h"
#include "base/tool_error.h"
#include "input/child_process.h"

namespace upflow::tools {

namespace {

// How long ffprobe may take to name the stream's format.
constexpr std::chrono::seconds kProbeLimit{15};

// Runs ffprobe on the URI and blocks until it answers or kProbeLimit passes. On false, `why` holds
// a phrase that the caller puts in parentheses in its own message; on true, the encoding and size
// of `stream` are set and its uri is untouched.
bool ProbeStream(const std::string& uri, OnvifStream& stream, std::string& why) {
    std::vector<std::string> argv{"ffprobe",
                                  "-v",
                                  "error",
                                  "-rw_timeout",
                                  "10000000",
                                  "-select_streams",
                                  "v:0",
                                  "-show_entries",
                                  "stream=codec_name,width,height",
                                  "-of",
                                  "csv=p=0",
                                  uri};
    std::string output;
    try {
        ChildProcess probe(argv, ChildProcess::Pipe::kReadItsOutput);
        const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
        char buffer[512];
        for (;;) {
            // Worked out anew on each turn, so neither output that trickles in nor an interrupted
            // poll can stretch the limit. Less than a millisecond left rounds down to 0 and counts
            // as expired.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                why = "ffprobe did not answer within 15 seconds";
                return false;
            }
            pollfd p{probe.fd(), POLLIN, 0};
            // A timeout and a failed poll both go back to the top, where the deadline decides
            // whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            const ssize_t got = ::read(probe.fd(), buffer, sizeof buffer);
            // End of output and a read error both end the loop. The size is tested before the
            // append, so `output` holds at most 4096 + 512 bytes however much the child prints.
            if (got <= 0 || output.size() > 4096) {
                break;
            }
            output.append(buffer, static_cast<size_t>(got));
        }
        // The exit status is judged before the text, so a failed run is reported as such and not
        // as a missing video stream.
        const int status = probe.Finish();
        if (status != 0) {
            why = "ffprobe ended with " + ChildProcess::StatusText(status);
            return false;
        }
    } catch (const ToolError& e) {
        // A failure of the child process becomes a reason like the others, so the caller can still
        // advise giving --onvif-stream-format.
        why = e.what();
        return false;
    }
    // "h264,1920,1080"
    const size_t a = output.find(',');
    // Without a first comma `b` takes npos from `a`, and the one test below covers both. Searching
    // from a + 1 would wrap round to 0 in that case.
    const size_t b = a == std::string::npos ? a : output.find(',', a + 1);
    if (b == std::string::npos) {
        why = "ffprobe found no video stream";
        return false;
    }
    // For "h264,1920,1080" and a newline, a is 4 and b is 9: the codec is "h264" and the size
    // "1920x1080" with the newline still on it.
    std::string codec = output.substr(0, a);
    const std::string size = output.substr(a + 1, b - a - 1) + "x" + output.substr(b + 1);
    // ParseStreamFormat compares in upper case only. The cast to unsigned char matters because
    // toupper is undefined for negative values.
    for (char& c : codec) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // ffprobe's name for the codec differs from the one a profile uses; "h264" and "mpeg4" need
    // only the upper case.
    if (codec == "MJPEG") {
        codec = "JPEG";
    }
    std::string trimmed = size;
    // The line ending has to go, since ParseStreamFormat takes nothing but digits after the 'x'.
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
        trimmed.pop_back();
    }
    // Rebuilt as the text a user would type, "H264:1920x1080". A codec outside the three, such as
    // HEVC, is refused here, as is a size out of range.
    if (!ParseStreamFormat(codec + ":" + trimmed, stream)) {
        why = fmt::format("the stream is {} {}, which a profile cannot name (JPEG, MPEG4 or H264)", codec, trimmed);
        return false;
    }
    return true;
}

}  // namespace

// Only binds the flags; nothing is checked until ResolveOnvifOptions. CLI11 writes through these
// references while parsing, so `options` must outlive the parse.
void AddOnvifOptions(CLI::App& app, OnvifOptions& options) {
    app.add_option("--onvif", options.listen,
                   "Serve an ONVIF device (device, event and media services) on [ADDR:]PORT, 127.0.0.1 unless "
                   "an address is given (port 0 lets the system choose); any address but loopback needs "
                   "--onvif-credentials")
        ->type_name("[ADDR:]PORT");
    app.add_option("--onvif-credentials", options.credentialsFile,
                   "File of user:password lines (HTTP Digest and WS-UsernameToken); it must be readable by "
                   "its owner only")
        ->type_name("FILE");
    app.add_option("--onvif-cert", options.certFile, "TLS certificate (PEM): --onvif serves HTTPS")->type_name("FILE");
    app.add_option("--onvif-key", options.keyFile, "TLS private key (PEM) for --onvif-cert")->type_name("FILE");
    app.add_option("--onvif-stream-uri", options.streamUri,
                   "The camera's own RTSP stream, which the media service hands to recorders")
        ->type_name("URI");
    app.add_option("--onvif-stream-format", options.streamFormat,
                   "The stream's encoding and size, e.g. H264:1920x1080 (JPEG, MPEG4 or H264); without it "
                   "ffprobe reads them from the stream once")
        ->type_name("ENC:WxH");
    app.add_flag("--onvif-discovery", options.discovery,
                 "Answer WS-Discovery probes on UDP 239.255.255.250:3702, and say Hello and Bye");
}

// Splits "H264:1920x1080" at the colon (4) and the first 'x' after it (9). The encoding is
// case-sensitive. A size out of range returns false with `stream` already overwritten, so use it
// only after true.
bool ParseStreamFormat(const std::string& text, OnvifStream& stream) {
    const size_t colon = text.find(':');
    const size_t x = text.find('x', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || x == std::string::npos) {
        return false;
    }
    const std::string encoding = text.substr(0, colon);
    if (encoding != "H264" && encoding != "JPEG" && encoding != "MPEG4") {
        return false;
    }
    const std::string w = text.substr(colon + 1, x - colon - 1), h = text.substr(x + 1);
    for (const std::string* s : {&w, &h}) {
        // Five digits at most keep stoi from overflowing; signs, spaces and a second 'x' fail the
        // digit test.
        if (s->empty() || s->size() > 5 || s->find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
    }
    stream.encoding = encoding;
    stream.width = std::stoi(w);
    stream.height = std::stoi(h);
    return stream.width >= 1 && stream.height >= 1 && stream.width <= 16384 && stream.height <= 16384;
}

// Order matters: the host is normalised before loopback is judged, and loopback before the
// credentials and discovery rules that depend on it. An empty `listen` is refused as a bad port,
// so call this only when --onvif was given.
OnvifConfig ResolveOnvifOptions(const OnvifOptions& options, const std::string& cameraId, const std::string& version) {
    OnvifConfig config;
    config.cameraId = cameraId;
    config.version = version;
    const std::string& listen = options.listen;
    // The last colon separates the port, so "[::1]:8000" gives "[::1]" and "8000". A bare "8000"
    // has no colon and keeps 127.0.0.1.
    const size_t colon = listen.rfind(':');
    std::string port = listen;
    config.host = "127.0.0.1";
    if (colon != std::string::npos) {
        config.host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
        // The brackets are stripped because inet_pton takes the bare address. A colon left in an
        // unbracketed host means an ambiguous IPv6 address: "::1" would otherwise read as host ":"
        // and port 1.
        if (config.host.size() >= 2 && config.host.front() == '[' && config.host.back() == ']') {
            config.host = config.host.substr(1, config.host.size() - 2);
        } else if (config.host.find(':') != std::string::npos) {
            throw ToolError(fmt::format("--onvif: \"{}\": write an IPv6 address in brackets, [::1]:8000", listen),
                            kExitUsage);
        }
    }
    // The length test comes before stoi, which would throw its own exception on a number too large
    // for int.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        throw ToolError(fmt::format("--onvif: \"{}\" is not [ADDR:]PORT (port 0..65535)", listen), kExitUsage);
    }
    config.port = std::stoi(port);
    in_addr v4{};
    in6_addr v6{};
    // Only literal addresses pass, apart from "localhost"; no name is looked up. The parsed v4 and
    // v6 are thrown away, as only the success counts. ":8000" fails here with an empty host.
    if (config.host != "localhost" && inet_pton(AF_INET, config.host.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, config.host.c_str(), &v6) != 1) {
        throw ToolError(fmt::format("--onvif: \"{}\" is not an IP address", config.host), kExitUsage);
    }
    if (config.host == "localhost") {
        config.host = "127.0.0.1";
    }
    config.loopback = IsLoopbackHost(config.host);
    if (options.certFile.empty() != options.keyFile.empty()) {
        throw ToolError("--onvif-cert and --onvif-key: give both or neither", kExitUsage);
    }
    config.certFile = options.certFile;
    config.keyFile = options.keyFile;
    // Digest never sends the password, so plain HTTP is allowed off loopback,
    // as ONVIF devices do; without credentials anybody on the network could
    // read the camera's events.
    if (!config.loopback && options.credentialsFile.empty()) {
        throw ToolError(fmt::format("--onvif: {} is reachable from other machines; give --onvif-credentials "
                                    "FILE (user:password lines), or listen on 127.0.0.1",
                                    config.host),
                        kExitUsage);
    }
    if (options.discovery && config.loopback) {
        throw ToolError(
            "--onvif-discovery: the device listens on loopback, which no recorder on the network "
            "can reach; give --onvif ADDR:PORT",
            kExitUsage);
    }
    config.discovery = options.discovery;
    if (!options.streamFormat.empty() && options.streamUri.empty()) {
        throw ToolError("--onvif-stream-format: goes with --onvif-stream-uri", kExitUsage);
    }
    config.stream.uri = options.streamUri;
    if (!options.streamUri.empty()) {
        const std::string& uri = options.streamUri;
        if (uri.rfind("rtsp://", 0) != 0 && uri.rfind("rtsps://", 0) != 0) {
            throw ToolError(fmt::format("--onvif-stream-uri: \"{}\" is not an rtsp:// or rtsps:// URI", uri),
                            kExitUsage);
        }
        // A given format spares the start the wait for ffprobe, and works while the camera is off.
        if (!options.streamFormat.empty()) {
            if (!ParseStreamFormat(options.streamFormat, config.stream)) {
                throw ToolError(fmt::format("--onvif-stream-format: \"{}\" is not ENCODING:WIDTHxHEIGHT with "
                                            "ENCODING one of JPEG, MPEG4, H264",
                                            options.streamFormat),
                                kExitUsage);
            }
        } else {
            std::string why;
            if (!ProbeStream(uri, config.stream, why)) {
                throw ToolError(fmt::format("--onvif-stream-uri: cannot read the stream's format ({}); give "
                                            "--onvif-stream-format ENCODING:WIDTHxHEIGHT",
                                            why),
                                kExitUsage);
            }
        }
    }
    // Credentials are read on loopback too when a file is given, though only other addresses
    // demand one.
    if (!options.credentialsFile.empty()) {
        config.users =
            ParseCredentials(ReadOwnerOnlyFile(options.credentialsFile, "--onvif-credentials"), "--onvif-credentials");
    }
    return config;
}

}  // namespace upflow::tools
