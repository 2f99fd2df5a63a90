// A tuning found in the studio, taken elsewhere: the command lines that
// reproduce it, a JSON file of the parameters, and the C lines that set them
// in the segment from an integrator's capture process.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_options.h"

namespace upflow::tools {

// `base`: the studio's command line (input, --format, --frames, --fps);
// `checked`: the setting. Arguments are quoted for a POSIX shell.
std::string ReplayCommand(const RunOptions& base, int64_t startTime, const RunOptions& checked);
std::string FeedCommand(const RunOptions& base, const RunOptions& checked);

// {"hold":H,"sensitivity":S,"clearMask":M,"zones":[{"x1":..,"y1":..,"x2":..,"y2":..}]}
std::string SettingsJson(const RunOptions& checked);

// A C function that writes holdSeconds, sensitivity, clearMask and all eight
// zones of a mapped FrameExchange.
std::string ParameterSnippet(const RunOptions& checked);

// One argument quoted for a POSIX shell when it needs it.
std::string ShellQuote(const std::string& argument);

}  // namespace upflow::tools
