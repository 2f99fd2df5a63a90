// What the studio answers, apart from the HTTP server that carries it:
//   GET /api/info                  the recording and the studio's first setting
//   GET /api/timeline?<setting>[&a=<setting A>]
//                                  the appear and leave events of a change (409
//                                  when a newer change cancelled it), with A:
//                                  the events only A has and only B has
//   GET /api/events?<setting>      the JSON Lines upflow-replay prints with it
//   GET /api/frame/N.jpg?layers=..&<setting>
//                                  frame N with the layers drawn
//   GET /api/export?<setting>      the command lines, JSON file and C snippet
// A setting is the page's URL query: hold, sensitivity, clear-mask, zone,
// events-only, as the flags are written. A bad value is a 400 with the flag's
// message; a frame number outside the recording a 404.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "studio/studio_runner.h"
#include "studio/studio_settings.h"

namespace upflow::tools {

struct StudioReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// Encodes a 480 x 272 RGB frame as JPEG.
using JpegEncoder = std::function<std::string(const uint8_t* rgb)>;

class StudioRoutes {
public:
    StudioRoutes(StudioRunner& runner, int64_t startTime, JpegEncoder encodeJpeg);

    // `path` without the query; `query` its decoded pairs in order.
    StudioReply Handle(const std::string& path, const QueryPairs& query);

private:
    StudioReply Info();
    StudioReply Timeline(const QueryPairs& query);
    StudioReply Events(const QueryPairs& query);
    StudioReply Frame(const std::string& number, const QueryPairs& query);
    StudioReply Export(const QueryPairs& query);

    StudioRunner& runner_;
    int64_t startTime_;
    JpegEncoder encodeJpeg_;
};

// The query text of a setting, as the page's URL holds it.
std::string SettingsQuery(const RunOptions& checked);

}  // namespace upflow::tools
