/*
 * Turns a path and its decoded query pairs into a status, content type and body, with no HTTP
 * types involved. A request's setting goes through ParseStudioQuery and ApplySettings, and the
 * resulting options either ask the runner for an outcome or, for an export, are written out as
 * text. Only a timeline request counts as a change that can cancel an earlier run. Helpers report
 * bad input by throwing ToolError, which Handle turns into a reply.
 */
#include "studio/studio_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/tool_error.h"
#include "run/tool_run.h"
#include "studio/event_comparison.h"
#include "studio/layer_rendering.h"
#include "studio/studio_export.h"

namespace upflow::tools {
namespace {

StudioReply Text(int status, const std::string& text) {
    return StudioReply{status, "text/plain; charset=utf-8", text + "\n"};
}

// The ordered JSON type keeps keys in the order they were assigned, so replies list their fields
// as the code below writes them.
StudioReply Json(const nlohmann::ordered_json& json, int status = 200) {
    return StudioReply{status, "application/json", json.dump()};
}

// The pairs other than `name`, and the value of `name` (the last one).
QueryPairs Without(const QueryPairs& query, const std::string& name, std::string* value = nullptr,
                   bool* present = nullptr) {
    // When `name` is absent, `value` and `present` are left untouched, so the caller's initial
    // values serve as defaults; Frame relies on this for "all".
    QueryPairs rest;
    for (const auto& pair : query) {
        if (pair.first == name) {
            if (value != nullptr) {
                *value = pair.second;
            }
            // Tells an empty value ("a=") from no pair at all, which the value alone could not.
            if (present != nullptr) {
                *present = true;
            }
        } else {
            rest.push_back(pair);
        }
    }
    return rest;
}

// "a=1&b=2" into pairs, %XX and '+' decoded.
QueryPairs ParseQueryText(const std::string& text) {
    auto decode = [](std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            auto hex = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                             : -1;
            };
            // Both digits must lie inside the text: "%2C" gives 2 * 16 + 12 = 44, a comma, while a
            // cut-off "%2" or a bad "%zz" is kept as it stands.
            if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
                i += 2;
            } else {
                out += s[i] == '+' ? ' ' : s[i];
            }
        }
        return out;
    };
    QueryPairs pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('&', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string_view part(text.data() + start, end - start);
        // Empty parts, as in "hold=2&&zone=..", are skipped instead of becoming pairs with an
        // empty name, which ParseStudioQuery would reject.
        if (!part.empty()) {
            const size_t eq = part.find('=');
            // Splits at the first '=' before decoding, so an encoded '&' or '=' stays inside its
            // value. A bare name such as "events-only" gets an empty value, which the settings
            // parser reads as true.
            pairs.emplace_back(decode(part.substr(0, eq)), eq == part.npos ? "" : decode(part.substr(eq + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

nlohmann::ordered_json EventJson(const StudioEvent& e) {
    return {{"type", EventKindName(e.kind)}, {"frame", e.frame}, {"id", e.id},         {"x", e.rect.x},
            {"y", e.rect.y},  {"width", e.rect.width}, {"height", e.rect.height}};
}

nlohmann::ordered_json EventsJson(const std::vector<StudioEvent>& events) {
    // Starts as an explicit array so that no events come out as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const StudioEvent& e : events) {
        list.push_back(EventJson(e));
    }
    return list;
}

}  // namespace

// Holds the parameters alone; SettingsKey starts from the same text and adds events-only.
std::string SettingsQuery(const RunOptions& checked) { return ParameterQuery(checked.parameters); }

// The runner is held by reference and must outlive the routes.
StudioRoutes::StudioRoutes(StudioRunner& runner, int64_t startTime, JpegEncoder encodeJpeg)
    : runner_(runner), startTime_(startTime), encodeJpeg_(std::move(encodeJpeg)) {}

StudioReply StudioRoutes::Handle(const std::string& path, const QueryPairs& query) {
    try {
        if (path == "/api/info") {
            return Info();
        }
        if (path == "/api/timeline") {
            return Timeline(query);
        }
        if (path == "/api/events") {
            return Events(query);
        }
        if (path == "/api/export") {
            return Export(query);
        }
        const std::string framePrefix = "/api/frame/";
        // The 4 is the length of ".jpg", and the size test demands at least one character between
        // prefix and suffix. "/api/frame/12.jpg" has 17 characters, so 17 - 11 - 4 = 2 are cut
        // out: "12".
        if (path.rfind(framePrefix, 0) == 0 && path.size() > framePrefix.size() + 4 &&
            path.compare(path.size() - 4, 4, ".jpg") == 0) {
            return Frame(path.substr(framePrefix.size(), path.size() - framePrefix.size() - 4), query);
        }
        return Text(404, "no such page: " + path);
    } catch (const ToolError& e) {
        // A usage error means the request held a bad value, hence 400; other tool errors are the
        // studio's own and give 500.
        return Text(e.status() == kExitUsage ? 400 : 500, e.what());
    }
}

StudioReply StudioRoutes::Info() {
    const RecordingCache& cache = runner_.cache();
    const RunOptions& base = runner_.base();
    nlohmann::ordered_json json;
    json["source"] = cache.description();
    json["frames"] = cache.size();
    json["fps"] = base.fpsGiven ? base.fps : cache.frameRate().value_or(kDefaultFps);
    json["width"] = kFrameWidth;
    json["height"] = kFrameHeight;
    json["maxZones"] = kMaxZones;
    json["maxFrames"] = kStudioMaxFrames;
    json["initial"] = SettingsQuery(base);
    return Json(json);
}

StudioReply StudioRoutes::Timeline(const QueryPairs& query) {
    std::string pinned;
    bool comparing = false;
    // `a` has to come out first, because ParseStudioQuery rejects names it does not know.
    const QueryPairs settings = Without(query, "a", &pinned, &comparing);
    const RunOptions b = ApplySettings(runner_.base(), ParseStudioQuery(settings));
    std::optional<RunOptions> a;
    if (comparing) {
        // The value of `a` is a whole setting packed into one parameter. Its outer encoding is
        // already gone, so its own pairs are split and decoded here. Parsing it before the run
        // below makes a bad A fail without pipeline work.
        a = ApplySettings(runner_.base(), ParseStudioQuery(ParseQueryText(pinned)));
    }
    // Passing true makes this request the latest change, which stops an older one still running.
    std::shared_ptr<const RunOutcome> outcome = runner_.Outcome(b, true);
    if (!outcome) {
        return Json({{"cancelled", true}}, 409);
    }
    nlohmann::ordered_json json;
    json["setting"] = SettingsQuery(outcome->options);
    json["frames"] = static_cast<int64_t>(outcome->frames.size());
    json["seconds"] = outcome->seconds;
    json["events"] = EventsJson(outcome->events);
    if (a) {
        // Asked for as no change, so it is never cancelled and needs no null check. `outcome`
        // holds its own share of B, which stays valid even if storing A pushes B out of the
        // runner's kept list.
        std::shared_ptr<const RunOutcome> other = runner_.Outcome(*a, false);
        const EventComparison comparison = CompareEvents(other->events, outcome->events);
        json["a"] = SettingsQuery(other->options);
        json["onlyA"] = EventsJson(comparison.onlyA);
        json["onlyB"] = EventsJson(comparison.onlyB);
    }
    return Json(json);
}

StudioReply StudioRoutes::Events(const QueryPairs& query) {
    const RunOptions options = ApplySettings(runner_.base(), ParseStudioQuery(query));
    // The outcome is never null here because the request is not a change.
    return StudioReply{200, "application/x-ndjson", runner_.Outcome(options, false)->jsonLines};
}

StudioReply StudioRoutes::Frame(const std::string& number, const QueryPairs& query) {
    std::string layerText = "all";
    const QueryPairs settings = Without(query, "layers", &layerText);
    const uint32_t layers = ParseLayers(layerText);
    const RunOptions options = ApplySettings(runner_.base(), ParseStudioQuery(settings));
    // std::stoll would throw on text without digits and accept a sign or trailing characters, so
    // only plain digits get that far.
    const bool digits = !number.empty() &&
                        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        return Text(400, "frame: '" + number + "' is not a frame number");
    }
    // Ten digits and more lie beyond any recording the studio keeps.
    const int64_t frame = number.size() < 10 ? std::stoll(number) : INT64_MAX;
    if (frame >= runner_.cache().size()) {
        return Text(404, fmt::format("frame {} is outside the recording (frames 0..{})", number,
                                     runner_.cache().size() - 1));
    }
    // Reached only for a frame in range, so a bad number never costs a run. The records are
    // indexed by frame number, one for each frame of the recording.
    std::shared_ptr<const RunOutcome> outcome = runner_.Outcome(options, false);
    std::vector<uint8_t> rgb(kFramePixels * 3);
    const std::span<const ExclusionZone> zones = options.parameters.EnabledZones();
    RenderLayers(runner_.cache().Frame(frame), outcome->frames[static_cast<size_t>(frame)], zones, layers, frame,
                 rgb.data());
    return StudioReply{200, "image/jpeg", encodeJpeg_(rgb.data())};
}

StudioReply StudioRoutes::Export(const QueryPairs& query) {
    // Needs only the checked options, so an export neither waits for the pipeline nor cancels a
    // run.
    const RunOptions options = ApplySettings(runner_.base(), ParseStudioQuery(query));
    nlohmann::ordered_json json;
    json["replay"] = ReplayCommand(runner_.base(), startTime_, options);
    json["feed"] = FeedCommand(runner_.base(), options);
    json["json"] = SettingsJson(options);
    json["c"] = ParameterSnippet(options);
    return Json(json);
}

}  // namespace upflow::tools
