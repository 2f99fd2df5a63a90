// The settings a studio page changes, as they travel in its URL query: the
// same words and the same checks as upflow-replay's flags, so that a query
// "?sensitivity=12&zone=0,0,479,60" means what "--sensitivity 12 --zone
// 0,0,479,60" means, and a bad value gets the flag's own message.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/run_options.h"

namespace upflow::tools {

struct StudioSettings {
    ParameterTexts parameters;
    bool eventsOnly = false;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// hold, sensitivity, clear-mask (once each), zone (repeated, in order) and
// events-only (empty, true/1 or false/0). Other names are refused; the values
// are only checked by ApplySettings. Throws ToolError (kExitUsage).
StudioSettings ParseStudioQuery(const QueryPairs& query);

// `base` (the studio's own command line: input, --fps, --frames ...) with the
// settings in place of its parameters, checked as the command line is.
// Throws ToolError (kExitUsage) with the flag's message.
RunOptions ApplySettings(const RunOptions& base, const StudioSettings& settings);

// The settings of a command line, as the page starts with them.
StudioSettings SettingsOf(const RunOptions& options);

// A canonical query for checked options ("hold=10&sensitivity=8&clear-mask=0
// &zone=..."), equal for settings that mean the same.
std::string SettingsKey(const RunOptions& checked);

}  // namespace upflow::tools
