// A PNG picture for every object that appears: the frame with its new box
// drawn (and the enabled zones), so that an event can point at what was seen.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/result_log.h"

namespace upflow::tools {

// Whether this build can write snapshots (the PNG encoder's header was found).
bool SnapshotsBuiltIn();

class SnapshotWriter {
public:
    // Creates `folder` if needed; throws ToolError when it cannot.
    explicit SnapshotWriter(std::string folder);
    // Writes FOLDER/EVENTID.png (the object's event id) whole, under a
    // temporary name first, and returns its path. Throws ToolError.
    std::string Write(const uint8_t* grey, int64_t frame, const TrackedObject& object,
                      std::span<const ExclusionZone> zones);

private:
    std::string folder_;
    std::vector<uint8_t> rgb_;
};

}  // namespace upflow::tools
