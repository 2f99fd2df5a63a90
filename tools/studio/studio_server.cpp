#include "studio/studio_server.h"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <turbojpeg.h>
#include "run/tool_error.h"
#include "run/tool_run.h"
#include "studio/recording_cache.h"
#include "studio/studio_page.h"
#include "studio/studio_routes.h"
#include "studio/studio_runner.h"

namespace upflow::tools {
namespace {

constexpr int kJpegQuality = 90;

std::string EncodeFrameJpeg(const uint8_t* rgb) {
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) {
        throw ToolError("cannot start the JPEG encoder");
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle, rgb, kFrameWidth, 0, kFrameHeight, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                                   kJpegQuality, 0);
    std::string bytes = failed == 0 ? std::string(reinterpret_cast<const char*>(jpeg), size) : std::string();
    tjFree(jpeg);
    tjDestroy(handle);
    if (failed != 0) {
        throw ToolError("the JPEG encoder failed");
    }
    return bytes;
}

struct ListenAddress {
    std::string host;
    int port = 0;
};

ListenAddress ParseListen(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw ToolError("--studio-listen: '" + text + "' is not ADDR:PORT", kExitUsage);
    }
    ListenAddress address;
    address.host = text.substr(0, colon);
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']') {
        address.host = address.host.substr(1, address.host.size() - 2);
    }
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        throw ToolError("--studio-listen: port '" + port + "' is not a number in 0..65535", kExitUsage);
    }
    address.port = std::stoi(port);
    // The studio shows the recording and runs the pipeline for whoever asks:
    // it answers this machine only.
    if (address.host != "127.0.0.1" && address.host != "::1" && address.host != "localhost") {
        throw ToolError("--studio-listen: '" + address.host +
                            "' is not a loopback address (127.0.0.1, ::1, localhost); the studio answers "
                            "this machine only",
                        kExitUsage);
    }
    return address;
}

}  // namespace

void AddStudioOptions(CLI::App& app, StudioOptions& options) {
    app.add_flag("--studio", options.enabled,
                 "Open the tuning studio for the input in the browser: player, layers, controls, A/B "
                 "comparison and exports (see docs/tuning.md)");
    app.add_option("--studio-listen", options.listen, "Address of the studio")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
}

int RunStudio(const RunOptions& options, int64_t startTime, const StudioOptions& studio) {
    if (!options.annotate.empty() || !options.snapshots.empty() || options.mqttConfig) {
        throw ToolError("--studio: shows its results in the browser; leave out --annotate, --snapshots and --mqtt",
                        kExitUsage);
    }
    const ListenAddress address = ParseListen(studio.listen);
    std::cerr << "upflow-replay: decoding the recording\n";
    std::unique_ptr<FrameSource> source = OpenFrameSource(options.source);
    const RecordingCache cache(*source, kStudioMaxFrames);
    source.reset();
    // --fps, else the rate the recording declares, else 25: as upflow-replay runs it.
    const double fps = options.fps > 0.0 ? options.fps : cache.frameRate().value_or(kDefaultFps);
    StudioRunner runner(cache, options, fps, startTime);
    StudioRoutes routes(runner, startTime, EncodeFrameJpeg);

    httplib::Server server;
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"}});
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                            "'unsafe-inline'; img-src 'self' blob: data:");
        response.set_content(std::string(StudioPage()), "text/html; charset=utf-8");
    });
    server.Get(R"(/api/.*)", [&routes](const httplib::Request& request, httplib::Response& response) {
        QueryPairs query(request.params.begin(), request.params.end());
        const StudioReply reply = routes.Handle(request.path, query);
        response.status = reply.status;
        response.set_header("Cache-Control", "no-store");
        response.set_content(reply.body, reply.contentType.c_str());
    });
    const int port = address.port == 0 ? server.bind_to_any_port(address.host.c_str())
                                       : (server.bind_to_port(address.host.c_str(), address.port) ? address.port : -1);
    if (port < 0) {
        throw ToolError("--studio-listen: cannot listen on " + studio.listen + " (in use?)");
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    std::cerr << "upflow-replay: studio for " << cache.description() << " (" << cache.size()
              << " frames) on http://" << host << ":" << port << "/ (Ctrl-C ends it)" << std::endl;
    while (!Interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.stop();
    serving.join();
    return kExitOk;
}

}  // namespace upflow::tools
