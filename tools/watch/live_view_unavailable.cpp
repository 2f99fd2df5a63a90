// A build without cpp-httplib for its target: --http is there, and says why
// it cannot work.
#include "base/tool_error.h"
#include "watch/pipeline_view.h"

namespace upflow::tools {

std::unique_ptr<PipelineView> OpenLiveView(const HttpOptions& http, const std::string&) {
    if (http.listen.empty()) {
        return nullptr;
    }
    throw ToolError("--http: this build has no web view (cpp-httplib was not found for its target)", kExitUsage);
}

}  // namespace upflow::tools
