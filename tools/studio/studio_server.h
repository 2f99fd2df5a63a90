// upflow-replay CLIP --studio: the tuning studio served over HTTP for one
// recording, until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_options.h"
#include "web/http_options.h"

namespace CLI {
class App;
}

namespace upflow::tools {

struct StudioOptions {
    bool enabled = false;
    // listen: --studio-listen; the credentials, TLS and plain-HTTP flags are
    // upflow-watch's, registered by the same function, with its rules.
    HttpOptions http;
};

// Registers --studio, --studio-listen and the web layer's --http-credentials,
// --http-cert, --http-key and --http-allow-plaintext.
void AddStudioOptions(CLI::App& app, StudioOptions& options);

// Decodes the recording (its errors end the studio before it serves), then
// serves the page and its API. `options` are checked; `startTime` is the
// replay clock's first second. Returns the exit status.
int RunStudio(const RunOptions& options, int64_t startTime, const StudioOptions& studio);

}  // namespace upflow::tools
