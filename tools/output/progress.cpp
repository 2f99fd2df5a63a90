/*
 * Redraws one terminal line in place. The constructor decides once whether the bar is active, and
 * an inactive bar ignores Update and Finish. The destructor calls Finish, so leaving the scope
 * early also clears the line.
 */
#include "output/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace upflow::tools {

std::string FormatProgress(int64_t done, int64_t total, double seconds, int32_t barWidth) {
    const int64_t shown = std::clamp<int64_t>(done, 0, std::max<int64_t>(total, 0));
    // Rounds down, so the bar is full only at the total: 50 of 200 at width 30 gives 7 marks and
    // 23 dashes. If that took 4 s, the rate is 12.5 fps and the other 150 frames need 12 s.
    const int32_t filled =
        total > 0 ? static_cast<int32_t>(shown * barWidth / total) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(barWidth - filled), '-');
    const double fps = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    std::string left = "--";
    if (fps > 0.0) {
        left = fmt::format("{:.0f} s", std::ceil(static_cast<double>(total - shown) / fps));
    }
    // Pads the count to the digits of the total, so the text after it does not shift.
    const int width = static_cast<int>(std::to_string(total).size());
    return fmt::format("[{}] {:>{}}/{} frames  {:.1f} fps  {} left", bar, shown, width, total, fps, left);
}

bool ProgressBar::CanShow() { return ::isatty(STDERR_FILENO) == 1; }

// lastDraw_ starts a second back so that the 100 ms limit in Update does not hold off the first
// draw.
ProgressBar::ProgressBar(std::optional<int64_t> total, bool wanted)
    : active_(wanted && total.has_value() && *total > 0 && CanShow()),
      total_(total.value_or(0)),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_ - std::chrono::seconds(1)) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(int64_t done) {
    if (!active_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The limit is waived at the total, so the final state is drawn.
    if (done < total_ && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The escape sequence erases what a longer earlier text left on the line.
    std::fprintf(stderr, "\r%s\x1b[K", FormatProgress(done, total_, seconds, 30).c_str());
    std::fflush(stderr);
}

void ProgressBar::Finish() {
    if (!active_) {
        return;
    }
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
    active_ = false;
}

}  // namespace upflow::tools
