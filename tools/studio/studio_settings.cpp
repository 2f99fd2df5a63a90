#include "studio/studio_settings.h"

#include <fmt/format.h>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

bool ParseSwitch(const std::string& value, bool& out) {
    if (value.empty() || value == "true" || value == "1") {
        out = true;
    } else if (value == "false" || value == "0") {
        out = false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

StudioSettings ParseStudioQuery(const QueryPairs& query) {
    StudioSettings settings;
    bool seenHold = false, seenSensitivity = false, seenClearMask = false, seenEventsOnly = false;
    auto once = [](bool& seen, const std::string& name) {
        if (seen) {
            throw ToolError("--" + name + ": given more than once", kExitUsage);
        }
        seen = true;
    };
    for (const auto& [name, value] : query) {
        if (name == "hold") {
            once(seenHold, name);
            settings.hold = value;
        } else if (name == "sensitivity") {
            once(seenSensitivity, name);
            settings.sensitivity = value;
        } else if (name == "clear-mask") {
            once(seenClearMask, name);
            settings.clearMask = value;
        } else if (name == "zone") {
            settings.zones.push_back(value);
        } else if (name == "events-only") {
            once(seenEventsOnly, name);
            if (!ParseSwitch(value, settings.eventsOnly)) {
                throw ToolError("--events-only: '" + value + "' is not true or false", kExitUsage);
            }
        } else {
            throw ToolError("unknown setting '" + name +
                                "' (the settings are hold, sensitivity, clear-mask, zone and events-only)",
                            kExitUsage);
        }
    }
    return settings;
}

RunOptions ApplySettings(const RunOptions& base, const StudioSettings& settings) {
    RunOptions options = base;
    options.hold = settings.hold;
    options.sensitivity = settings.sensitivity;
    options.clearMask = settings.clearMask;
    options.zoneTexts = settings.zones;
    options.eventsOnly = settings.eventsOnly;
    options.noProgress = true;
    ValidateRunOptions(options);
    // Event ids name the camera as upflow-replay's do, so the events match
    // its output byte for byte whoever built the base options.
    if (options.cameraId.empty()) {
        options.cameraId = ResolveCameraId(options.mqtt);
    }
    return options;
}

StudioSettings SettingsOf(const RunOptions& options) {
    StudioSettings settings;
    settings.hold = options.hold;
    settings.sensitivity = options.sensitivity;
    settings.clearMask = options.clearMask;
    settings.zones = options.zoneTexts;
    settings.eventsOnly = options.eventsOnly;
    return settings;
}

std::string SettingsKey(const RunOptions& checked) {
    std::string key = fmt::format("hold={}&sensitivity={}&clear-mask={}", checked.holdSeconds,
                                  checked.sensitivityLevel, checked.clearMaskBits);
    for (int32_t i = 0; i < checked.zoneCount; ++i) {
        const ExclusionZone& z = checked.zones[static_cast<size_t>(i)];
        key += fmt::format("&zone={},{},{},{}", z.x1, z.y1, z.x2, z.y2);
    }
    if (checked.eventsOnly) {
        key += "&events-only";
    }
    return key;
}

}  // namespace upflow::tools
