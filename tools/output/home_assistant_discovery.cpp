#include "output/home_assistant_discovery.h"

#include <nlohmann/json.hpp>

namespace upflow::tools {
namespace {

using Json = nlohmann::ordered_json;

// What every entity of the camera shares: the device it belongs to and the
// topic that says whether the tool is there. A tool that crashes leaves its
// last will "offline" on that topic, so no entity keeps a stale state.
Json Entity(const MqttConfig& config, const std::string& tool, const std::string& node, const char* object,
            const char* name) {
    Json j;
    j["name"] = name;
    j["unique_id"] = node + "_" + object;
    j["availability_topic"] = config.Base() + "/available";
    j["payload_available"] = "online";
    j["payload_not_available"] = "offline";
    j["device"] = {{"identifiers", Json::array({node})},
                   {"name", config.cameraId},
                   {"manufacturer", "upflow"},
                   {"model", tool},
                   {"sw_version", config.version}};
    j["origin"] = {{"name", "upflow"}, {"sw_version", config.version}};
    return j;
}

}  // namespace

std::vector<DiscoveryMessage> DiscoveryMessages(const MqttConfig& config, const std::string& tool) {
    const std::string node = "upflow_" + config.cameraId;
    const std::string base = config.Base();
    auto topic = [&](const char* component, const char* object) {
        return config.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config";
    };
    std::vector<DiscoveryMessage> messages;

    Json motion = Entity(config, tool, node, "motion", "Upward movement");
    motion["state_topic"] = base + "/motion";
    motion["device_class"] = "motion";
    motion["payload_on"] = "ON";
    motion["payload_off"] = "OFF";
    messages.push_back({topic("binary_sensor", "motion"), motion.dump()});

    Json count = Entity(config, tool, node, "objects", "Objects");
    count["state_topic"] = base + "/objects";
    count["state_class"] = "measurement";
    count["icon"] = "mdi:arrow-up-bold-box-outline";
    messages.push_back({topic("sensor", "objects"), count.dump()});

    // The event messages carry "event_type" (new or end) beside their other
    // fields, which become the event's attributes.
    Json event = Entity(config, tool, node, "event", "Event");
    event["state_topic"] = base + "/events";
    event["event_types"] = Json::array({"new", "end"});
    messages.push_back({topic("event", "event"), event.dump()});

    // The pipeline's state as a problem sensor: on for every state but
    // running. Its availability stays the watch's own: a watch that is away
    // tells nothing about the pipeline.
    if (config.pipelineStatus) {
        Json problem = Entity(config, tool, node, "pipeline", "Pipeline");
        problem["state_topic"] = base + "/status";
        problem["device_class"] = "problem";
        problem["value_template"] = "{{ 'OFF' if value == 'running' else 'ON' }}";
        problem["payload_on"] = "ON";
        problem["payload_off"] = "OFF";
        messages.push_back({topic("binary_sensor", "pipeline"), problem.dump()});
    }

    if (config.snapshots) {
        Json image = Entity(config, tool, node, "snapshot", "Snapshot");
        image["image_topic"] = base + "/snapshot";
        image["content_type"] = "image/jpeg";
        messages.push_back({topic("image", "snapshot"), image.dump()});
    } else {
        messages.push_back({topic("image", "snapshot"), std::string()});
    }
    return messages;
}

std::string DiscoveryStatusTopic(const MqttConfig& config) { return config.discoveryPrefix + "/status"; }

}  // namespace upflow::tools
