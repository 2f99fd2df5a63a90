// A build without cpp-httplib for its target: the options are
// there, and --studio says why it cannot work.
#include "base/tool_error.h"
#include "studio/studio_server.h"

namespace upflow::tools {

int RunStudio(const RunOptions&, int64_t, const StudioOptions&) {
    throw ToolError("--studio: this build has no studio (it was built without cpp-httplib)",
                    kExitUsage);
}

}  // namespace upflow::tools
