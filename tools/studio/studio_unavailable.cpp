// A build without cpp-httplib for its target: the option is
// there, and says why it cannot work.
#include <CLI/CLI.hpp>

#include "base/tool_error.h"
#include "studio/studio_server.h"

namespace upflow::tools {

void AddStudioOptions(CLI::App& app, StudioOptions& options) {
    // The same default as the full build, so that a plain run is not taken
    // for one that gave --studio-listen.
    options.http.listen = "127.0.0.1:8090";
    app.add_flag("--studio", options.enabled, "Open the tuning studio (not in this build)");
    app.add_option("--studio-listen", options.http.listen, "Address of the studio")->type_name("ADDR:PORT");
}

int RunStudio(const RunOptions&, int64_t, const StudioOptions&) {
    throw ToolError("--studio: this build has no studio (it was built without cpp-httplib)",
                    kExitUsage);
}

}  // namespace upflow::tools
