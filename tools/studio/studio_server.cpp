#include "studio/studio_server.h"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "output/jpeg_encoding.h"
#include "base/tool_error.h"
#include "run/tool_run.h"
#include "studio/recording_cache.h"
#include "studio/studio_routes.h"
#include "studio/studio_runner.h"
#include "studio_assets.h"
#include "web/http_server.h"

namespace upflow::tools {
namespace {

constexpr int kJpegQuality = 90;
// Requests that may wait for a run at once (a change, a frame, /api/events).
constexpr int kLongRequests = 4;

// The web layer's checks name --http; here the address came from --studio-listen.
HttpConfig ResolveStudioHttp(const HttpOptions& options) {
    try {
        return ResolveHttpOptions(options);
    } catch (const ToolError& e) {
        std::string message = e.what();
        if (message.rfind("--http:", 0) == 0) {
            message = "--studio-listen:" + message.substr(7);
        }
        throw ToolError(message, e.status());
    }
}

}  // namespace

void AddStudioOptions(CLI::App& app, StudioOptions& options) {
    options.http.listen = "127.0.0.1:8090";
    app.add_flag("--studio", options.enabled,
                 "Open the tuning studio for the input in the browser instead of printing: player, "
                 "layers, controls, A/B comparison and exports (see docs/tuning.md); the other parameter "
                 "flags are its first setting");
    app.add_option("--studio-listen", options.http.listen,
                   "Address of the studio (port 0: any free port, announced on standard error). Any address but loopback needs "
                   "--http-credentials, and --http-cert/--http-key or --http-allow-plaintext")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--http-credentials", options.http.credentialsFile,
                   "With --studio: file of user:password lines (HTTP Basic); it must be readable by its owner "
                   "only")
        ->type_name("FILE");
    app.add_option("--http-cert", options.http.certFile, "With --studio: TLS certificate (PEM)")->type_name("FILE");
    app.add_option("--http-key", options.http.keyFile, "With --studio: TLS private key (PEM) for --http-cert")
        ->type_name("FILE");
    app.add_flag("--http-allow-plaintext", options.http.allowPlaintext,
                 "With --studio: serve a non-loopback address without TLS (passwords and pictures cross the "
                 "network in the clear)");
}

int RunStudio(const RunOptions& options, int64_t startTime, const StudioOptions& studio) {
    if (!options.annotate.empty() || !options.snapshots.empty() || options.mqttConfig) {
        throw ToolError("--studio: shows its results in the browser; leave out --annotate, --snapshots and --mqtt",
                        kExitUsage);
    }
    const HttpConfig http = ResolveStudioHttp(studio.http);
    if (!JpegEncodingBuiltIn()) {
        throw ToolError("--studio: this build has no JPEG encoder (libturbojpeg) for the frames");
    }
    std::cerr << "upflow-replay: decoding the recording\n";
    std::unique_ptr<FrameSource> source = OpenFrameSource(options.source);
    const RecordingCache cache(*source, kStudioMaxFrames);
    source.reset();
    // --fps, else the rate the recording declares, else 25: as upflow-replay runs it.
    const double fps = options.fps > 0.0 ? options.fps : cache.frameRate().value_or(kDefaultFps);
    StudioRunner runner(cache, options, fps, startTime);
    StudioRoutes routes(runner, startTime, [](const uint8_t* rgb) {
        const std::vector<unsigned char> jpeg = EncodeJpeg(rgb, kFrameWidth, kFrameHeight, 3, kJpegQuality);
        return std::string(jpeg.begin(), jpeg.end());
    });

    WebServer server(http, kLongRequests);
    server.ServeAssets(kStudioAssets);
    auto route = [&routes](const std::string& path) {
        return [&routes, path](const httplib::Request& request, httplib::Response& response) {
            const QueryPairs query(request.params.begin(), request.params.end());
            const StudioReply reply = routes.Handle(path, query);
            response.status = reply.status;
            response.set_content(reply.body, reply.contentType.c_str());
        };
    };
    for (const char* path : {"/api/info", "/api/timeline", "/api/events", "/api/export"}) {
        server.Get(path, route(path));
    }
    // Every route is a fixed path: one per frame, so a number past the end
    // finds no route (404).
    for (int64_t frame = 0; frame < cache.size(); ++frame) {
        const std::string path = "/api/frame/" + std::to_string(frame) + ".jpg";
        server.Get(path, route(path));
    }
    server.Start();
    std::cerr << "upflow-replay: studio for " << cache.description() << " (" << cache.size() << " frames) on "
              << server.url() << " (Ctrl-C ends it)" << std::endl;
    while (!Interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.Stop();
    return kExitOk;
}

}  // namespace upflow::tools
