#include "studio/event_comparison.h"

namespace upflow::tools {
namespace {

bool SameEvent(const StudioEvent& a, const StudioEvent& b) {
    return a.kind == b.kind && a.frame == b.frame && a.rect.x == b.rect.x && a.rect.y == b.rect.y &&
           a.rect.width == b.rect.width && a.rect.height == b.rect.height;
}

}  // namespace

EventComparison CompareEvents(const std::vector<StudioEvent>& a, const std::vector<StudioEvent>& b) {
    EventComparison result;
    std::vector<bool> taken(b.size(), false);
    // Both lists are in frame order; a frame has at most a few events, so the
    // search starts at the first event of the same frame.
    size_t frameStart = 0;
    for (const StudioEvent& e : a) {
        while (frameStart < b.size() && b[frameStart].frame < e.frame) {
            ++frameStart;
        }
        bool matched = false;
        for (size_t j = frameStart; j < b.size() && b[j].frame == e.frame; ++j) {
            if (!taken[j] && SameEvent(e, b[j])) {
                taken[j] = true;
                matched = true;
                break;
            }
        }
        if (!matched) {
            result.onlyA.push_back(e);
        }
    }
    for (size_t j = 0; j < b.size(); ++j) {
        if (!taken[j]) {
            result.onlyB.push_back(b[j]);
        }
    }
    return result;
}

}  // namespace upflow::tools
