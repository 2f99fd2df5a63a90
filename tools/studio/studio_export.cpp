/*
 * Turns a setting into text in three forms: shell command lines, JSON and C source. A command line
 * joins two halves, the input flags from the base options and the tuned parameters from the
 * checked ones, so a parameter on the base command line shows up only as the checked options carry
 * it. Each result is built from the arguments alone, with no state kept between calls.
 */
#include "studio/studio_export.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace upflow::tools {
namespace {

std::string InputArguments(const RunOptions& base) {
    // A scene, when set, takes the place of the input path.
    std::string text = base.scene.empty() ? ShellQuote(base.input) : "--scene " + ShellQuote(base.scene);
    if (base.format != "auto") {
        text += " --format " + ShellQuote(base.format);
    }
    // A negative count leaves the flag out, while 0 is still written.
    if (base.frames >= 0) {
        text += fmt::format(" --frames {}", base.frames);
    }
    if (base.fpsGiven) {
        text += fmt::format(" --fps {}", base.fps);
    }
    return text;
}

std::string ParameterArguments(const RunOptions& checked) {
    std::string text = fmt::format(" --hold {} --sensitivity {} --clear-mask 0x{:02x}", checked.holdSeconds,
                                   checked.sensitivityLevel, checked.clearMaskBits);
    for (int32_t i = 0; i < checked.zoneCount; ++i) {
        const ExclusionZone& z = checked.zones[static_cast<size_t>(i)];
        text += fmt::format(" --zone {},{},{},{}", z.x1, z.y1, z.x2, z.y2);
    }
    return text;
}

}  // namespace

std::string ShellQuote(const std::string& argument) {
    // An empty argument counts as not plain, because without quotes the shell would drop it.
    const bool plain = !argument.empty() &&
                       argument.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                  "_./,:=@%+-") == std::string::npos;
    if (plain) {
        return argument;
    }
    std::string quoted = "'";
    for (char c : argument) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string ReplayCommand(const RunOptions& base, int64_t startTime, const RunOptions& checked) {
    std::string text = "upflow-replay " + InputArguments(base);
    if (startTime != 0) {
        text += fmt::format(" --start-time {}", startTime);
    }
    return text + ParameterArguments(checked);
}

std::string FeedCommand(const RunOptions& base, const RunOptions& checked) {
    return "upflow-feed " + InputArguments(base) + ParameterArguments(checked);
}

std::string SettingsJson(const RunOptions& checked) {
    nlohmann::ordered_json json;
    json["hold"] = checked.holdSeconds;
    json["sensitivity"] = checked.sensitivityLevel;
    json["clearMask"] = checked.clearMaskBits;
    // Set before the loop so that a setting without zones still gives an empty array.
    json["zones"] = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < checked.zoneCount; ++i) {
        const ExclusionZone& z = checked.zones[static_cast<size_t>(i)];
        json["zones"].push_back({{"x1", z.x1}, {"y1", z.y1}, {"x2", z.x2}, {"y2", z.y2}});
    }
    return json.dump(2) + "\n";
}

std::string ParameterSnippet(const RunOptions& checked) {
    // Doubled braces come out as single ones, since fmt takes a lone brace for a placeholder.
    std::string text = fmt::format(
        "#include <stdatomic.h>\n"
        "#include <upflow/frame_exchange.h>\n"
        "\n"
        "/* upflowd reads these fields afresh with every frame. A zone is switched\n"
        " * off while its corners change, so no frame sees half of it. */\n"
        "static void upflow_set_parameters(volatile FrameExchange *exchange)\n"
        "{{\n"
        "    exchange->holdSeconds = {};\n"
        "    exchange->sensitivity = {};\n"
        "    exchange->clearMask = 0x{:02x};\n",
        checked.holdSeconds, checked.sensitivityLevel, checked.clearMaskBits);
    // Goes over every slot rather than the zones in use, so that zones left from an earlier
    // setting are switched off: with two zones, slots 2 and up get just enable = 0.
    for (int32_t i = 0; i < UPFLOW_ZONE_COUNT; ++i) {
        text += fmt::format("    exchange->zones[{}].enable = 0;\n", i);
        if (i < checked.zoneCount) {
            const ExclusionZone& z = checked.zones[static_cast<size_t>(i)];
            text += fmt::format(
                "    atomic_thread_fence(memory_order_release);\n"
                "    exchange->zones[{0}].x1 = {1};\n"
                "    exchange->zones[{0}].y1 = {2};\n"
                "    exchange->zones[{0}].x2 = {3};\n"
                "    exchange->zones[{0}].y2 = {4};\n"
                "    atomic_thread_fence(memory_order_release);\n"
                "    exchange->zones[{0}].enable = 1;\n",
                i, z.x1, z.y1, z.x2, z.y2);
        }
    }
    return text + "}\n";
}

}  // namespace upflow::tools
