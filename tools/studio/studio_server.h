// upflow-replay CLIP --studio: the tuning studio served over HTTP for one
// recording, until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_options.h"

namespace CLI {
class App;
}

namespace upflow::tools {

struct StudioOptions {
    bool enabled = false;
    std::string listen = "127.0.0.1:8090";
};

// Registers --studio and --studio-listen.
void AddStudioOptions(CLI::App& app, StudioOptions& options);

// Decodes the recording (its errors end the studio before it serves), then
// serves the page and its API. `options` are checked; `startTime` is the
// replay clock's first second. Returns the exit status.
int RunStudio(const RunOptions& options, int64_t startTime, const StudioOptions& studio);

}  // namespace upflow::tools
