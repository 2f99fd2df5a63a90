/*
 * Starts the studio and runs it until interrupted: it refuses unsuitable options, decodes the
 * whole recording into memory, then connects the web server to StudioRoutes. Requests are
 * translated into a path and query pairs, and replies back into HTTP responses. The cache, runner,
 * routes and server refer to one another in that order, so they are declared in it and destroyed
 * in reverse.
 */
#include "studio/studio_server.h"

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

}  // namespace

int RunStudio(const RunOptions& options, int64_t startTime, const StudioOptions& studio) {
    // This and the two checks below come before decoding, so a bad command line fails without that
    // wait.
    if (!options.annotate.empty() || !options.snapshots.empty() || options.mqttConfig) {
        throw ToolError("--studio: shows its results in the browser; leave out --annotate, --snapshots and --mqtt",
                        kExitUsage);
    }
    const HttpConfig http = ResolveHttpOptions(studio.http);
    if (!JpegEncodingBuiltIn()) {
        throw ToolError("--studio: this build has no JPEG encoder (libturbojpeg) for the frames");
    }
    std::cerr << "upflow-replay: decoding the recording\n";
    std::unique_ptr<FrameSource> source = OpenFrameSource(options.source);
    const RecordingCache cache(*source, kStudioMaxFrames);
    // The frames are now in the cache, so the source can be released before serving begins.
    source.reset();
    // --fps, else the rate the recording declares, else 25: as upflow-replay runs it.
    const double fps = options.fps > 0.0 ? options.fps : cache.frameRate().value_or(kDefaultFps);
    StudioRunner runner(cache, options, fps, startTime);
    StudioRoutes routes(runner, startTime, [](const uint8_t* rgb) {
        // The 3 is the number of bytes per pixel. The string is only a byte container, built from
        // iterators because JPEG data may contain zero bytes.
        const std::vector<unsigned char> jpeg = EncodeJpeg(rgb, kFrameWidth, kFrameHeight, 3, kJpegQuality);
        return std::string(jpeg.begin(), jpeg.end());
    });

    WebServer server(http, kLongRequests);
    server.ServeAssets(kStudioAssets);
    const auto answer = [&routes](const std::string& path, const httplib::Request& request,
                                  httplib::Response& response) {
        // The library's parameters are a multimap, sorted by name but with equal names in order of
        // arrival, so repeated zones keep their order.
        const QueryPairs query(request.params.begin(), request.params.end());
        const StudioReply reply = routes.Handle(path, query);
        response.status = reply.status;
        response.set_content(reply.body, reply.contentType.c_str());
    };
    for (const char* path : {"/api/info", "/api/timeline", "/api/events", "/api/export"}) {
        // `path` is captured by value; it points to a string literal, which outlives the loop.
        server.Get(path, [answer, path](const httplib::Request& request, httplib::Response& response) {
            answer(path, request, response);
        });
    }
    // One route for every frame: the server passes only digits, and the
    // routes check the index against the recording (404 past its end).
    server.GetNumbered("/api/frame/", ".jpg",
                       [answer](const std::string& digits, const httplib::Request& request,
                                httplib::Response& response) {
                           // Rebuilds the full path so that Handle stays the one place that takes
                           // it apart.
                           answer("/api/frame/" + digits + ".jpg", request, response);
                       });
    // Every route is registered before the server starts.
    server.Start();
    std::cerr << "upflow-replay: studio for " << cache.description() << " (" << cache.size() << " frames) on "
              << server.url() << " (Ctrl-C ends it)" << std::endl;
    // This thread only waits, waking every 100 ms, so an interrupt is noticed within about that
    // time.
    while (!Interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stops serving while the routes, runner and cache that the handlers use still exist.
    server.Stop();
    return kExitOk;
}

}  // namespace upflow::tools
