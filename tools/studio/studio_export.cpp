/*
 * Writes the studio's settings out as shell commands, JSON or code. The commands take the input
 * from `base` and the parameters from `checked`.
 */
#include "studio/studio_export.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace upflow::tools {
namespace {

std::string InputArguments(const RunOptions& base) {
    // A scene, when set, takes precedence over the input.
    std::string text = base.scene.empty() ? ShellQuote(base.input) : "--scene " + ShellQuote(base.scene);
    if (base.format != "auto") {
        text += " --format " + ShellQuote(base.format);
    }
    // A negative count means no limit was given, so the flag is left out.
    if (base.frames >= 0) {
        text += fmt::format(" --frames {}", base.frames);
    }
    if (base.fpsGiven) {
        text += fmt::format(" --fps {}", base.fps);
    }
    return text;
}

}  // namespace

std::string ShellQuote(const std::string& argument) {
    // An empty argument must be quoted too, or the shell would drop it.
    const bool plain = !argument.empty() &&
                       argument.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                  "_./,:=@%+-") == std::string::npos;
    if (plain) {
        return argument;
    }
    std::string quoted = "'";
    for (char c : argument) {
        // A single quote cannot stand inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string ReplayCommand(const RunOptions& base, int64_t startTime, const RunOptions& checked) {
    std::string text = "upflow-replay " + InputArguments(base);
    if (startTime != 0) {
        text += fmt::format(" --start-time {}", startTime);
    }
    // No space is added here, so the flags text has to bring its own leading one.
    return text + ParameterFlags(checked.parameters);
}

std::string FeedCommand(const RunOptions& base, const RunOptions& checked) {
    return "upflow-feed " + InputArguments(base) + ParameterFlags(checked.parameters);
}

std::string SettingsJson(const RunOptions& checked) {
    nlohmann::ordered_json json;
    const Parameters& p = checked.parameters;
    json["hold"] = p.holdSeconds;
    json["sensitivity"] = p.sensitivity;
    json["clearMask"] = p.clearMask;
    // Set before the loop so that having no enabled zones gives an empty array, not a missing key.
    json["zones"] = nlohmann::ordered_json::array();
    for (const ExclusionZone& z : p.EnabledZones()) {
        json["zones"].push_back({{"x1", z.x1}, {"y1", z.y1}, {"x2", z.x2}, {"y2", z.y2}});
    }
    return json.dump(2) + "\n";
}

std::string ParameterSnippet(const RunOptions& checked) { return ParameterCode(checked.parameters); }

}  // namespace upflow::tools
