// The event history the benchmarks query: 100,000 events, one every five
// minutes from 2027-01-01 (about a year), each with a 4 KB picture, written
// the way upflow-watch writes them: one transaction per appearance and per
// leave.
#pragma once

#include <string>
#include <vector>

#include "output/event_history.h"

namespace upflow::bench {

inline constexpr int kHistoryEvents = 100'000;
inline constexpr double kHistoryStart = 1798761600.0;  // 2027-01-01T00:00:00Z
inline constexpr double kHistorySpacing = 300.0;
// A day mid-way through: 288 events.
inline constexpr double kHistoryDay = kHistoryStart + 180 * 86400.0;

inline std::string HistoryEventId(int i) {
    return tools::EventId("bench", kHistoryStart + kHistorySpacing * i, i + 1);
}

inline void FillHistory(tools::EventHistory& history) {
    using namespace upflow::tools;
    const std::vector<uint8_t> picture(4096, 0x5A);
    for (int i = 0; i < kHistoryEvents; ++i) {
        TrackedObject o;
        o.id = i + 1;
        o.firstFrame = int64_t{i} * 50;
        o.rect = ObjectRect{100, 80, 32, 60, {0, 0}, 1800, 0.9f};
        const double start = kHistoryStart + kHistorySpacing * i;
        o.eventId = HistoryEventId(i);
        history.Appeared(o, start, picture);
        history.Left(o, o.firstFrame + 40, start + 4.0, "");
    }
}

}  // namespace upflow::bench
