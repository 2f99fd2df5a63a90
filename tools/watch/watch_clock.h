// The two clocks of upflow-watch: the steady one its loop and the live view
// measure with, and the wall clock in seconds since 1970 that events carry.
#pragma once

#include <chrono>

namespace upflow::tools {

using WatchClock = std::chrono::steady_clock;

inline double Seconds(WatchClock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double UnixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace upflow::tools
