// The event history's queries on their own, for their guest instructions on
// the camera target (qemu-arm with an instruction-counting plugin), where
// Google Benchmark is not built:
//
//   history_queries FILE fill           writes the 100,000 events of
//                                        bench/history_fill.h (natively: the
//                                        file is the same on every target)
//   history_queries FILE QUERY N        runs QUERY N times: first-page,
//                                        day-range, picture, resume, count
//
// The instructions of one query are the difference between two runs with
// different N, divided by the difference of N (the opening and the start
// of the program cancel out).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "history_fill.h"

using namespace upflow::tools;
using namespace upflow::bench;

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[2], "fill") != 0 && argc != 4)) {
        std::fprintf(stderr, "usage: history_queries FILE fill | FILE first-page|day-range|picture|resume|count N\n");
        return 2;
    }
    HistorySettings settings;
    settings.path = argv[1];
    EventHistory history(settings);
    const std::string query = argv[2];
    if (query == "fill") {
        FillHistory(history);
        return 0;
    }
    const long n = std::strtol(argv[3], nullptr, 10);
    size_t bytes = 0;
    for (long i = 0; i < n; ++i) {
        if (query == "first-page") {
            bytes += HistoryEventsJson(history.List(std::nullopt, std::nullopt, 50)).size();
        } else if (query == "day-range") {
            bytes += HistoryEventsJson(history.List(kHistoryDay, kHistoryDay + 86400.0, 1000)).size();
        } else if (query == "picture") {
            bytes += history.Thumbnail(HistoryEventId(50'000)).value_or(std::vector<uint8_t>{}).size();
        } else if (query == "resume") {
            bytes += history.ChangedAfter(kHistoryStart + kHistorySpacing * (kHistoryEvents - 12), 1000).size();
        } else if (query == "count") {
            bytes += static_cast<size_t>(history.Count(kHistoryDay, kHistoryDay + 86400.0));
        } else {
            std::fprintf(stderr, "history_queries: no query '%s'\n", query.c_str());
            return 2;
        }
    }
    std::printf("%s x %ld: %zu\n", query.c_str(), n, bytes);
    return 0;
}
