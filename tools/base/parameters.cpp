/*
 * Turns one set of parameters into command-line flags, a query string or C source. The three
 * writers share no state and check nothing, so the values must already be valid. Flags and query
 * list just the enabled zones, while the C code touches every zone slot.
 */
#include "base/parameters.h"

#include <fmt/format.h>

namespace upflow::tools {

std::string ParameterFlags(const Parameters& p) {
    std::string text =
        fmt::format(" --hold {} --sensitivity {} --clear-mask 0x{:02x}", p.holdSeconds, p.sensitivity, p.clearMask);
    for (const ExclusionZone& z : p.EnabledZones()) {
        text += fmt::format(" --zone {},{},{},{}", z.x1, z.y1, z.x2, z.y2);
    }
    return text;
}

std::string ParameterQuery(const Parameters& p) {
    // The mask is decimal here but hex in the flags: 26 gives clear-mask=26 there and 0x1a in the
    // other.
    std::string query = fmt::format("hold={}&sensitivity={}&clear-mask={}", p.holdSeconds, p.sensitivity, p.clearMask);
    for (const ExclusionZone& z : p.EnabledZones()) {
        query += fmt::format("&zone={},{},{},{}", z.x1, z.y1, z.x2, z.y2);
    }
    return query;
}

std::string ParameterCode(const Parameters& p) {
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
        p.holdSeconds, p.sensitivity, p.clearMask);
    // Runs over all slots, so zones left enabled by an earlier setting go off too: with zoneCount
    // 2, slots 2 to 7 get only enable = 0.
    for (int32_t i = 0; i < kMaxZones; ++i) {
        text += fmt::format("    exchange->zones[{}].enable = 0;\n", i);
        if (i < p.zoneCount) {
            const ExclusionZone& z = p.zones[static_cast<size_t>(i)];
            // The first fence keeps the corner stores behind enable = 0, the second keeps enable =
            // 1 behind the corners.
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
