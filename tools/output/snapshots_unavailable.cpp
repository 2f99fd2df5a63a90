// The build without the PNG encoder's header: asking for snapshots is an
// error that says so.
#include "output/snapshots.h"
#include "run/tool_error.h"

namespace upflow::tools {

bool SnapshotsBuiltIn() { return false; }

SnapshotWriter::SnapshotWriter(std::string folder) : folder_(std::move(folder)) {
    throw ToolError("--snapshots: this build cannot write PNG files (stb_image_write.h was not found when it "
                    "was built)",
                    kExitUsage);
}

std::string SnapshotWriter::Write(const uint8_t*, int64_t, const TrackedObject&, std::span<const ExclusionZone>) {
    return {};
}

}  // namespace upflow::tools
