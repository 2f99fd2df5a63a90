// The build without libmosquitto: asking for MQTT is an error that says so.
#include "output/event_publisher.h"
#include "base/tool_error.h"

namespace upflow::tools {

bool MqttBuiltIn() { return false; }

std::unique_ptr<EventPublisher> OpenMqttPublisher(const MqttConfig&, const std::string&) {
    throw ToolError("--mqtt: this build has no MQTT support (libmosquitto was not found when it was built)",
                    kExitUsage);
}

}  // namespace upflow::tools
