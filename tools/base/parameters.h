// The four parameters upflowd reads with every frame (holdSeconds,
// sensitivity, clearMask and the exclusion zones), as the tools carry them
// once checked: one type from the command line to the producer, the replay's
// pipeline and the studio, and one way each to write it as flags, as a
// query and as C.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <upflow/frame_exchange.h>

namespace upflow::tools {

inline constexpr int32_t kMaxZones = UPFLOW_ZONE_COUNT;  // 8

struct Parameters {
    uint8_t holdSeconds = 10;
    uint8_t sensitivity = 8;
    uint8_t clearMask = 0;
    std::array<ExclusionZone, kMaxZones> zones{};  // the first zoneCount enabled, the rest disabled
    int32_t zoneCount = 0;

    std::span<const ExclusionZone> EnabledZones() const {
        return {zones.data(), static_cast<size_t>(zoneCount)};
    }
};

// " --hold 10 --sensitivity 8 --clear-mask 0x00 --zone x1,y1,x2,y2 ...", as
// the tools read them; every argument starts with a blank.
std::string ParameterFlags(const Parameters& parameters);

// "hold=10&sensitivity=8&clear-mask=0&zone=x1,y1,x2,y2...", as the studio
// reads it; equal for parameters that are equal.
std::string ParameterQuery(const Parameters& parameters);

// A C function upflow_set_parameters() that writes the parameters into a
// segment as a capture process must: every zone switched off while its
// corners change.
std::string ParameterCode(const Parameters& parameters);

}  // namespace upflow::tools
