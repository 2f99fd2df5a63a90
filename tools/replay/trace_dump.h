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
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "exchange/frame_driver.h"
#include "output/partial_file.h"

namespace upflow::tools {

enum class FlowDump { kWholeField, kBoxesOnly };

class TraceDump {
public:
    // Creates `folder`; throws ToolError.
    TraceDump(const std::string& folder, FlowDump flow);
    // Puts index.jsonl in place, unless an error is on its way out.
    ~TraceDump();
    // Every file appears under its name only once it is whole.
    void Write(int64_t frame, const FrameTrace& trace, const float* flowField);

private:
    std::string folder_;
    FlowDump flow_;
    std::unique_ptr<PartialFile> index_;
};

}  // namespace upflow::tools
