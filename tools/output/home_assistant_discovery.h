// Home Assistant's MQTT discovery: retained config messages that announce a
// camera as a device, with the camera's topics as its entities, so that no
// one writes YAML by hand. Every camera is its own device (identifiers from
// the camera id), so a fleet on one broker shows as many devices.
#pragma once

#include <string>
#include <vector>

#include "output/event_publisher.h"

namespace upflow::tools {

struct DiscoveryMessage {
    std::string topic;    // DISCOVERY/COMPONENT/upflow_CAMERA/OBJECT/config
    std::string payload;  // JSON; empty: removes the entity
};

// The configs for `config`'s camera, `tool` being the device's model:
//   binary_sensor  motion: PREFIX/CAMERA/motion, ON/OFF
//   sensor         the object count: PREFIX/CAMERA/objects
//   event          new/end: PREFIX/CAMERA/events
//   binary_sensor  with the pipeline's state (upflow-watch), device class
//                  problem: PREFIX/CAMERA/status, on for all but "running"
//   image          the latest snapshot: PREFIX/CAMERA/snapshot (JPEG)
// each with the availability topic PREFIX/CAMERA/available. Without pictures
// the image entity's config is empty, which removes one an earlier run
// announced.
std::vector<DiscoveryMessage> DiscoveryMessages(const MqttConfig& config, const std::string& tool);

// The topic on which Home Assistant announces that it (re)started, after
// which the configs are sent again.
std::string DiscoveryStatusTopic(const MqttConfig& config);

}  // namespace upflow::tools
