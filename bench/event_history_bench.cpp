// The event history's queries with 100,000 stored events, each with a 4 KB
// picture: /api/history's first page, a one-day range, one picture. The file
// is made once per run (an event every 5 minutes for about a year), the way
// upflow-watch writes it: one transaction per appearance and per leave.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "output/event_history.h"

namespace {

using namespace upflow::tools;

constexpr int kEvents = 100'000;
constexpr double kStart = 1798761600.0;  // 2027-01-01T00:00:00Z
constexpr double kSpacing = 300.0;

const EventHistory& Filled() {
    static std::unique_ptr<EventHistory> history = [] {
        const std::string folder = std::filesystem::temp_directory_path() / ("upflow-history-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        HistorySettings settings;
        settings.path = folder + "/history.db";
        auto made = std::make_unique<EventHistory>(settings);
        const std::vector<uint8_t> picture(4096, 0x5A);
        for (int i = 0; i < kEvents; ++i) {
            TrackedObject o;
            o.id = i + 1;
            o.firstFrame = int64_t{i} * 50;
            o.rect = ObjectRect{100, 80, 32, 60, {0, 0}, 1800, 0.9f};
            const double start = kStart + kSpacing * i;
            o.eventId = EventId("bench", start, o.id);
            made->Appeared(o, start, picture);
            made->Left(o, o.firstFrame + 40, start + 4.0, "");
        }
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
    const double day = kStart + 180 * 86400.0;  // mid-way: 288 events that day
    for (auto _ : state) {
        const std::string json = HistoryEventsJson(history.List(day, day + 86400.0, 1000));
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_OneDayRange)->Unit(benchmark::kMicrosecond);

void BM_Picture(benchmark::State& state) {
    const EventHistory& history = Filled();
    const std::string id = EventId("bench", kStart + kSpacing * 50'000, 50'001);
    for (auto _ : state) {
        benchmark::DoNotOptimize(history.Thumbnail(id));
    }
}
BENCHMARK(BM_Picture)->Unit(benchmark::kMicrosecond);

}  // namespace
