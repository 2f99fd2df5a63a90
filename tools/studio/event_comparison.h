// Setting A against setting B: which appear and leave events only one of the
// two runs has. An event matches one of the other run when it is of the same
// kind, in the same frame, with the same box (x, y, width, height); ids are
// not compared, as one extra object early on renumbers all that follow.
#pragma once

#include <vector>

#include "studio/studio_runner.h"

namespace upflow::tools {

struct EventComparison {
    std::vector<StudioEvent> onlyA;
    std::vector<StudioEvent> onlyB;
};

// Each event matches at most one of the other run.
EventComparison CompareEvents(const std::vector<StudioEvent>& a, const std::vector<StudioEvent>& b);

}  // namespace upflow::tools
