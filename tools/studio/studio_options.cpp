#include <CLI/CLI.hpp>

#include "studio/studio_server.h"

namespace upflow::tools {

// Every build has the studio's options, so that a command line means the
// same everywhere and a build without the server says so when it runs.
void AddStudioOptions(CLI::App& app, StudioOptions& options) {
    app.add_flag("--studio", options.enabled,
                 "Open the tuning studio for the input in the browser instead of printing: player, "
                 "layers, controls, A/B comparison and exports (see docs/tuning.md); the other parameter "
                 "flags are its first setting");
    HttpListenFlag listen;
    listen.name = "--studio-listen";
    listen.serves = "the studio";
    listen.address = "127.0.0.1:8090";
    listen.alone = false;
    listen.enabledBy = "--studio";
    AddHttpOptions(app, options.http, listen);
}

}  // namespace upflow::tools
