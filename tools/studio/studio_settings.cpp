/*
 * Converts between query pairs, setting texts and checked run options. ParseStudioQuery only sorts
 * the values by name, and ApplySettings puts them over the base options and has the whole
 * validated, so parameter values are judged there. SettingsKey then names the checked result for
 * the runner's kept outcomes.
 */
#include "studio/studio_settings.h"

#include <fmt/format.h>

#include "base/tool_error.h"

namespace upflow::tools {
namespace {

// An empty value means true, so a bare "events-only" switches it on as the flag does. `out` is
// unchanged when false is returned.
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
    // "hold=1&hold=2" is refused instead of letting one value win silently; only zones may repeat.
    auto once = [](bool& seen, const std::string& name) {
        if (seen) {
            throw ToolError("--" + name + ": given more than once", kExitUsage);
        }
        seen = true;
    };
    for (const auto& [name, value] : query) {
        if (name == "hold") {
            once(seenHold, name);
            settings.parameters.hold = value;
        } else if (name == "sensitivity") {
            once(seenSensitivity, name);
            settings.parameters.sensitivity = value;
        } else if (name == "clear-mask") {
            once(seenClearMask, name);
            settings.parameters.clearMask = value;
        } else if (name == "zone") {
            settings.parameters.zones.push_back(value);
        } else if (name == "events-only") {
            once(seenEventsOnly, name);
            if (!ParseSwitch(value, settings.eventsOnly)) {
                throw ToolError("--events-only: '" + value + "' is not true or false", kExitUsage);
            }
        } else {
            // Callers must take out their own parameters, such as "layers", before parsing, or
            // they end up here.
            throw ToolError("unknown setting '" + name +
                                "' (the settings are hold, sensitivity, clear-mask, zone and events-only)",
                            kExitUsage);
        }
    }
    return settings;
}

// The setting replaces the base's parameters as a whole: one missing from the query does not fall
// back to the base's value.
RunOptions ApplySettings(const RunOptions& base, const StudioSettings& settings) {
    RunOptions options = base;
    options.parameterTexts = settings.parameters;
    options.eventsOnly = settings.eventsOnly;
    options.noProgress = true;
    // Runs after the texts are replaced, so that it judges the new setting and not the base's.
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
    // Returns the texts as they were written, so ApplySettings can take them again.
    settings.parameters = options.parameterTexts;
    settings.eventsOnly = options.eventsOnly;
    return settings;
}

std::string SettingsKey(const RunOptions& checked) {
    std::string key = ParameterQuery(checked.parameters);
    // Runs with and without events-only are kept apart. Options outside the setting need no place
    // in the key, since a runner's requests share one base.
    if (checked.eventsOnly) {
        key += "&events-only";
    }
    return key;
}

}  // namespace upflow::tools
