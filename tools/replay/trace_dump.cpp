/*
 * Writes each frame's mask and flow into files of their own and ties them together with one JSON
 * line in an index. The constructor makes the folder and opens the index, which stays open across
 * all Write() calls. The destructor then decides from the way the run ended whether the index is
 * finished as it is or marked incomplete.
 */
#include "replay/trace_dump.h"

#include <fmt/format.h>

#include <bit>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>
#include <nlohmann/json.hpp>

#include "output/partial_file.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

namespace fs = std::filesystem;

// Commit() comes last, so an exception from either write leaves before it. For a frame without
// boxes, data may be null with bytes 0; the file is still made, since the index line names it.
void WriteFile(const fs::path& path, const std::string& header, const void* data, size_t bytes) {
    PartialFile file(path.string(), "--dump");
    file.Write(header.data(), header.size());
    file.Write(data, bytes);
    file.Commit();
}

}  // namespace

TraceDump::TraceDump(const std::string& folder, FlowDump flow) : folder_(folder), flow_(flow) {
    // With an error code create_directories() reports failure without throwing, and a folder that
    // already exists is no error. The is_directory() test also covers a path that exists as
    // something else.
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        throw ToolError("--dump: cannot create folder '" + folder + "'" + (error ? ": " + error.message() : ""));
    }
    index_ = std::make_unique<PartialFile>((fs::path(folder) / "index.jsonl").string(), "--dump");
}

TraceDump::~TraceDump() {
    if (!index_) {
        return;
    }
    try {
        // Counts exceptions in flight on this thread, so a failed run is recognised only when
        // unwinding destroys the dump. Destroyed after the exception was caught, it would commit
        // the index as complete.
        if (std::uncaught_exceptions() == 0) {
            index_->Commit();  // a run that ended without an error (a signal included)
            return;
        }
        // The files of the frames so far are whole and kept; the index says
        // that more were meant to follow, or, with no room for even that
        // line, its name does.
        try {
            nlohmann::ordered_json line;
            line["incomplete"] = true;
            line["error"] = error_.empty() ? std::string("the run failed") : error_;
            const std::string text = line.dump() + '\n';
            index_->Write(text.data(), text.size());
            index_->Commit();
        } catch (const ToolError&) {
            index_->CommitTo((fs::path(folder_) / "index.incomplete.jsonl").string());
        }
    } catch (const ToolError& e) {
        // Reported and not rethrown: an exception leaving a destructor would end the program.
        std::cerr << "upflow-replay: error: " << e.what() << '\n';
    }
}

void TraceDump::Write(int64_t frame, const FrameTrace& trace, const float* flowField) {
    static_assert(std::endian::native == std::endian::little, "the flow dump is written as it lies in memory");
    // Five digits are a minimum: frame 7 gives mask_00007.pgm, frame 123456 gives mask_123456.pgm.
    const std::string mask = fmt::format("mask_{:05d}.pgm", frame);
    const std::string flow = fmt::format("flow_{:05d}.f32", frame);
    // The header promises 480 x 272 pixels of one byte, so motionMask must be an array of 130,560
    // bytes; sizeof on a pointer would not give that.
    WriteFile(fs::path(folder_) / mask, "P5\n480 272\n255\n", trace.motionMask, sizeof(trace.motionMask));
    // Bounds both loops over trace.detections, and keeps a negative count from becoming a huge
    // vector size.
    const int32_t count = std::clamp<int32_t>(trace.detectionCount, 0, kMaxDetections);
    std::vector<int64_t> offsets(static_cast<size_t>(count), 0);
    if (flow_ == FlowDump::kWholeField) {
        // kFlowStep counts floats, not bytes: two for each of the 480 pixels in a row.
        WriteFile(fs::path(folder_) / flow, "", flowField, sizeof(float) * kFrameHeight * kFlowStep);
    } else {
        // The boxes lie inside the frame (the ranking keeps them there); the
        // clamps only keep a bad box from reaching outside the field.
        std::vector<float> boxes;
        for (int32_t i = 0; i < count; ++i) {
            const ObjectRect& r = trace.detections[i];
            // Taken before the box's rows are added. If the first box is 10 x 4, it adds 4 x 20
            // floats, so the second starts at byte 320.
            offsets[static_cast<size_t>(i)] = static_cast<int64_t>(boxes.size() * sizeof(float));
            // x0 as the lower bound of x1 turns a negative width into an empty box. With x = 470
            // and width = 20, x1 becomes 480 and ten columns remain.
            const int32_t x0 = std::clamp(r.x, 0, kFrameWidth), x1 = std::clamp(r.x + r.width, x0, kFrameWidth);
            const int32_t y0 = std::clamp(r.y, 0, kFrameHeight), y1 = std::clamp(r.y + r.height, y0, kFrameHeight);
            for (int32_t y = y0; y < y1; ++y) {
                const float* row = flowField + static_cast<size_t>(y) * kFlowStep;
                // Two floats a pixel: columns 470 to 479 are floats 940 to 959 of the row.
                boxes.insert(boxes.end(), row + 2 * x0, row + 2 * x1);
            }
        }
        WriteFile(fs::path(folder_) / flow, "", boxes.data(), boxes.size() * sizeof(float));
    }
    // Built once both files are committed, so an index line does not name a file that is still
    // being written.
    nlohmann::ordered_json line;
    line["frame"] = frame;
    line["mask"] = mask;
    line["flow"] = flow;
    nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < count; ++i) {
        const ObjectRect& r = trace.detections[i];
        // fillRatio goes through its shortest text, as widening a float 0.3 to double would print
        // 0.30000001192092896.
        nlohmann::ordered_json box = {{"x", r.x},
                                      {"y", r.y},
                                      {"width", r.width},
                                      {"height", r.height},
                                      {"pixelCount", r.pixelCount},
                                      {"fillRatio", std::stod(fmt::format("{}", r.fillRatio))}};
        if (flow_ == FlowDump::kBoxesOnly) {
            box["flowOffset"] = offsets[static_cast<size_t>(i)];
        }
        boxes.push_back(box);
    }
    line["detections"] = boxes;
    const std::string text = line.dump() + '\n';
    index_->Write(text.data(), text.size());
}

}  // namespace upflow::tools
