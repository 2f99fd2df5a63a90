// What `upflow-replay --dump DIR` writes for every frame:
//   mask_NNNNN.pgm   the motion mask after the dilation (binary PGM, 0/255)
//   flow_NNNNN.f32   the whole flow field: 272 rows of 960 little-endian
//                    float32 (dx, dy per pixel; dy positive downwards),
//                    1,044,480 bytes a frame; or, with only the boxes' flow
//                    kept, for each detection in index order its `height`
//                    rows of `width` (dx, dy) pairs, at the byte offset its
//                    "flowOffset" gives (8 x width x height bytes a box)
//   index.jsonl      one line per frame:
//                    {"frame":N,"mask":"mask_NNNNN.pgm","flow":"flow_NNNNN.f32",
//                     "detections":[{"x":..,"y":..,"width":..,"height":..,
//                                    "pixelCount":..,"fillRatio":..}, ...]}
//                    the detections being the boxes that went on to the flow.
//                    A run that failed (a full disk) ends the index with
//                    {"incomplete":true,"error":"..."}; when not even that
//                    line fits, the index is left as index.incomplete.jsonl.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/frame_driver.h"
#include "output/partial_file.h"

namespace upflow::tools {

enum class FlowDump { kWholeField, kBoxesOnly };

class TraceDump {
public:
    // Creates `folder`; throws ToolError.
    TraceDump(const std::string& folder, FlowDump flow);
    // Puts index.jsonl in place; while an error is on its way out, marked
    // incomplete (see above).
    ~TraceDump();
    // The reason the run failed, for the index's last line.
    void Failed(const std::string& error) { error_ = error; }
    // Every file appears under its name only once it is whole.
    void Write(int64_t frame, const FrameTrace& trace, const float* flowField);

private:
    std::string folder_;
    FlowDump flow_;
    std::unique_ptr<PartialFile> index_;
    std::string error_;
};

}  // namespace upflow::tools
