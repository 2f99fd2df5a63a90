#include "replay/trace_dump.h"

#include <fmt/format.h>

#include <bit>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "run/tool_error.h"

namespace upflow::tools {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& header, const void* data, size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    if (!out) {
        throw ToolError("--dump: cannot write '" + path.string() + "'");
    }
}

}  // namespace

TraceDump::TraceDump(const std::string& folder) : folder_(folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        throw ToolError("--dump: cannot create folder '" + folder + "'" + (error ? ": " + error.message() : ""));
    }
    index_.open(fs::path(folder) / "index.jsonl", std::ios::trunc);
    if (!index_) {
        throw ToolError("--dump: cannot write '" + (fs::path(folder) / "index.jsonl").string() + "'");
    }
}

void TraceDump::Write(int64_t frame, const FrameTrace& trace, const float* flowField) {
    static_assert(std::endian::native == std::endian::little, "the flow dump is written as it lies in memory");
    const std::string mask = fmt::format("mask_{:05d}.pgm", frame);
    const std::string flow = fmt::format("flow_{:05d}.f32", frame);
    WriteFile(fs::path(folder_) / mask, "P5\n480 272\n255\n", trace.motionMask, sizeof(trace.motionMask));
    WriteFile(fs::path(folder_) / flow, "", flowField, sizeof(float) * kFrameHeight * kFlowStep);
    nlohmann::ordered_json line;
    line["frame"] = frame;
    line["mask"] = mask;
    line["flow"] = flow;
    nlohmann::ordered_json boxes = nlohmann::ordered_json::array();
    const int32_t count = std::clamp<int32_t>(trace.detectionCount, 0, kMaxDetections);
    for (int32_t i = 0; i < count; ++i) {
        const ObjectRect& r = trace.detections[i];
        boxes.push_back({{"x", r.x},
                         {"y", r.y},
                         {"width", r.width},
                         {"height", r.height},
                         {"pixelCount", r.pixelCount},
                         {"fillRatio", std::stod(fmt::format("{}", r.fillRatio))}});
    }
    line["detections"] = boxes;
    index_ << line.dump() << '\n' << std::flush;
    if (!index_) {
        throw ToolError("--dump: cannot write the index in '" + folder_ + "'");
    }
}

}  // namespace upflow::tools
