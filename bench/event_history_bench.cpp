// The event history's queries with 100,000 stored events, each with a 4 KB
// picture (bench/history_fill.h): /api/history's first page, a one-day
// range, one picture, and what a resumed event stream reads. The file is
// made once per run. bench/arm/history_queries.cpp runs the same queries on
// the camera target, for their guest instructions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history_fill.h"

namespace {

using namespace upflow::tools;
using namespace upflow::bench;

const EventHistory& Filled() {
    static std::unique_ptr<EventHistory> history = [] {
        const std::string folder = std::filesystem::temp_directory_path() / ("upflow-history-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        HistorySettings settings;
        settings.path = folder + "/history.db";
        auto made = std::make_unique<EventHistory>(settings);
        FillHistory(*made);
        std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                                     ("upflow-history-bench-" + std::to_string(getpid()))); });
        return made;
    }();
    return *history;
}

void BM_FirstPage(benchmark::State& state) {
    const EventHistory& history = Filled();
    for (auto _ : state) {
        const std::string json = HistoryEventsJson(history.List(std::nullopt, std::nullopt, 50));
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);

void BM_OneDayRange(benchmark::State& state) {
    const EventHistory& history = Filled();
    for (auto _ : state) {
        const std::string json = HistoryEventsJson(history.List(kHistoryDay, kHistoryDay + 86400.0, 1000));
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_OneDayRange)->Unit(benchmark::kMicrosecond);

void BM_Picture(benchmark::State& state) {
    const EventHistory& history = Filled();
    const std::string id = HistoryEventId(50'000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(history.Thumbnail(id));
    }
}
BENCHMARK(BM_Picture)->Unit(benchmark::kMicrosecond);

// A stream resumed an hour before the newest event: what changed since.
void BM_ResumeFromStore(benchmark::State& state) {
    const EventHistory& history = Filled();
    const double after = kHistoryStart + kHistorySpacing * (kHistoryEvents - 12);
    for (auto _ : state) {
        benchmark::DoNotOptimize(history.ChangedAfter(after, 1000));
    }
}
BENCHMARK(BM_ResumeFromStore)->Unit(benchmark::kMicrosecond);

// The count an export of a one-day range checks first.
void BM_CountOneDay(benchmark::State& state) {
    const EventHistory& history = Filled();
    for (auto _ : state) {
        benchmark::DoNotOptimize(history.Count(kHistoryDay, kHistoryDay + 86400.0));
    }
}
BENCHMARK(BM_CountOneDay)->Unit(benchmark::kMicrosecond);

}  // namespace
