#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "output/event_publisher.h"

namespace upflow::tools {

std::string EventMessage(const char* type, const TrackedObject& object, int64_t frame, double startTime,
                         double endTime, const char* reason, const std::string& snapshotTopic,
                         std::optional<double> noticedTime) {
    // Times to the microsecond, like the JSON Lines.
    auto seconds = [](double t) { return std::round(t * 1e6) / 1e6; };
    nlohmann::ordered_json j;
    j["type"] = type;
    j["id"] = object.id;
    j["eventId"] = object.eventId;
    j["box"] = {{"x", object.rect.x},
                {"y", object.rect.y},
                {"width", object.rect.width},
                {"height", object.rect.height}};
    j["pixelCount"] = object.rect.pixelCount;
    j["fillRatio"] = std::isfinite(object.rect.fillRatio) ? std::stod(fmt::format("{}", object.rect.fillRatio)) : 0.0;
    j["start"] = seconds(startTime);
    j["end"] = endTime >= 0.0 ? nlohmann::ordered_json(seconds(endTime)) : nlohmann::ordered_json(nullptr);
    j["frame"] = frame;
    // The picture's path on the device means nothing to a subscriber: it
    // gets the topic the picture is published on (retained, right after this
    // message; its JPEG comment names the eventId).
    if (!snapshotTopic.empty()) {
        j["snapshotTopic"] = snapshotTopic;
    }
    if (reason != nullptr) {
        j["reason"] = reason;
    }
    if (noticedTime) {
        j["noticed"] = seconds(*noticedTime);
    }
    // The key Home Assistant's event entity reads the event's type from.
    j["event_type"] = type;
    return j.dump();
}

}  // namespace upflow::tools
