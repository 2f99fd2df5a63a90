// A one-line progress bar on standard error for inputs of known length:
// frames done of the total, frames per second and the time left. Silent when
// standard error is not a terminal or the length is unknown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace upflow::tools {

// The text of the bar ("[#####-----]  50/100 frames  24.8 fps  2 s left"), for
// a width of `barWidth` characters between the brackets.
std::string FormatProgress(int64_t done, int64_t total, double seconds, int32_t barWidth);

class ProgressBar {
public:
    ProgressBar(std::optional<int64_t> total, bool wanted);
    // Whether a bar can be shown at all (standard error is a terminal).
    static bool CanShow();
    ~ProgressBar();
    void Update(int64_t done);
    void Finish();  // clears the line
    bool active() const { return active_; }

private:
    bool active_ = false;
    int64_t total_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace upflow::tools
