// A build without cpp-httplib or expat for its target has no ONVIF device;
// asking for one says so.
#include "base/tool_error.h"
#include "onvif/onvif_device.h"

namespace upflow::tools {

bool OnvifBuiltIn() { return false; }

std::unique_ptr<OnvifDevice> StartOnvifDevice(const OnvifConfig&) {
    throw ToolError("--onvif: this build has no ONVIF device (cpp-httplib or expat was not found for its target)",
                    kExitUsage);
}

}  // namespace upflow::tools
