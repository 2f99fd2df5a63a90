// The live view's review of the event history (--history-db): the history
// page, deletion and export, and the stored events an event stream starts
// or resumes with.
//
// Deletion changes what the camera keeps, so it takes more than looking
// does: the live view must have credentials (without them anyone who
// reaches it could delete), the request is a POST, and it carries the token
// of this run of the watch that only the live view's own pages can read
// (X-Upflow-Token, from /api/history/session), from a page whose Origin (or,
// without one, Referer) is the live view itself. A page of another site can
// neither read the token nor set the header without a preflight the server
// never grants.
#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tool_error.h"
#include "output/event_history.h"
#include "output/jpeg_encoding.h"
#include "watch/live_view.h"
#include "watch/watch_clock.h"
#include "web/tar_stream.h"
#include "live_view_assets.h"

namespace upflow::tools {
namespace {

// Stored events a new event stream starts with.
constexpr int kStoredOnOpen = 50;
// Stored events a resumed stream gets at most; a viewer away for longer
// finds the rest on the history page.
constexpr int kStoredOnResume = 1000;
// Events one export takes: its JSON Lines are held until the pictures are
// sent, a few hundred bytes an event.
constexpr int64_t kExportLimit = 10000;
constexpr int kExportPage = 200;

void Refuse(httplib::Response& response, int status, const std::string& why) {
    response.status = status;
    response.set_content(why + "\n", "text/plain");
}

std::string RandomToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n <= 0) {
            throw ToolError("--http: no random bytes from the system for the deletion token");
        }
        got += static_cast<size_t>(n);
    }
    std::string token;
    for (unsigned char b : bytes) {
        token += fmt::format("{:02x}", b);
    }
    return token;
}

// An event's appear or leave line as the stream carries it, marked as
// coming from the store; the leave has the box the event appeared with.
std::string StoredLine(const HistoryEvent& e, bool leave) {
    nlohmann::ordered_json j;
    j["type"] = leave ? "leave" : "appear";
    j["frame"] = leave ? e.firstFrame + e.frames.value_or(0) : e.firstFrame;
    j["id"] = e.id;
    j["eventId"] = e.eventId;
    j["x"] = e.box.x;
    j["y"] = e.box.y;
    j["width"] = e.box.width;
    j["height"] = e.box.height;
    if (leave) {
        j["frames"] = e.frames ? nlohmann::ordered_json(*e.frames) : nlohmann::ordered_json(nullptr);
        if (!e.reason.empty()) {
            j["reason"] = e.reason;
        }
    }
    j["unixTime"] = leave ? e.end.value_or(e.start) : e.start;
    j["stored"] = true;
    return j.dump();
}

const PageAsset* Asset(const char* route) {
    for (const PageAsset& asset : kLiveViewAssets) {
        if (std::string_view(asset.route) == route) {
            return &asset;
        }
    }
    return nullptr;
}

}  // namespace

bool LiveView::NumberParam(const httplib::Request& request, httplib::Response& response, const char* name,
                 std::optional<double>& value) {
    if (!request.has_param(name)) {
        return true;
    }
    const std::string text = request.get_param_value(name);
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(parsed)) {
        response.status = 400;
        response.set_content(fmt::format("{}: '{}' is not a number\n", name, text), "text/plain");
        return false;
    }
    value = parsed;
    return true;
}

std::string LiveView::StreamId(uint64_t line, double stamp) const {
    return fmt::format("{}-{}-{}", runToken_, line, static_cast<int64_t>(std::floor(stamp * 1000.0)));
}

std::string LiveView::StoredEvents(std::optional<double> resumeAt) const {
    const std::vector<HistoryEvent> events = resumeAt ? history_->ChangedAfter(*resumeAt, kStoredOnResume)
                                                      : history_->List(std::nullopt, std::nullopt, kStoredOnOpen);
    std::vector<std::pair<double, std::string>> lines;
    for (const HistoryEvent& e : events) {
        if (!resumeAt || e.start > *resumeAt) {
            lines.emplace_back(e.start, StoredLine(e, false));
        }
        if (e.end && (!resumeAt || *e.end > *resumeAt)) {
            lines.emplace_back(*e.end, StoredLine(e, true));
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [time, line] : lines) {
        out += SseMessage(StreamId(0, time), line);
    }
    return out;
}

bool LiveView::MayDelete(const httplib::Request& request, httplib::Response& response) const {
    if (settings_.http.users.empty()) {
        Refuse(response, 403,
               "deleting needs --http-credentials: without them anyone who reaches the live view could delete "
               "its history");
        return false;
    }
    if (!EqualInConstantTime(request.get_header_value("X-Upflow-Token"), deleteToken_)) {
        Refuse(response, 403, "deleting needs the live view's token (X-Upflow-Token, from /api/history/session)");
        return false;
    }
    // Browsers name the page a request comes from; one of another site is
    // refused even with a token.
    const std::string self =
        fmt::format("{}://{}", settings_.http.certFile.empty() ? "http" : "https", request.get_header_value("Host"));
    const std::string origin = request.get_header_value("Origin");
    const std::string referer = request.get_header_value("Referer");
    const bool sameSite = request.has_header("Origin")
                              ? origin == self
                              : !request.has_header("Referer") || referer.rfind(self + "/", 0) == 0;
    if (!sameSite) {
        Refuse(response, 403, "deleting is refused from a page of another site");
        return false;
    }
    return true;
}

void LiveView::ServeReview() {
    if (!settings_.http.users.empty()) {
        deleteToken_ = RandomToken();
    }
    if (const PageAsset* page = Asset("/history.html")) {
        server_.Get("/history", [page](const httplib::Request&, httplib::Response& response) {
            response.set_content(reinterpret_cast<const char*>(page->data), page->size, page->contentType);
        });
    }

    // What the page needs to know before it offers to delete: the token
    // (only to those who passed the credentials), or why it cannot.
    server_.Get("/api/history/session", [this](const httplib::Request&, httplib::Response& response) {
        nlohmann::ordered_json j;
        j["canDelete"] = !deleteToken_.empty();
        j["token"] = deleteToken_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(deleteToken_);
        j["why"] = deleteToken_.empty()
                       ? nlohmann::ordered_json("deleting needs --http-credentials on the live view")
                       : nlohmann::ordered_json(nullptr);
        j["pictures"] = JpegEncodingBuiltIn();
        response.set_content(j.dump(), "application/json");
    });

    // POST /api/history/delete?event=EVENTID, or ?since=&until= (at least
    // one): {"deleted":N}. Events still in the scene are kept.
    server_.Post("/api/history/delete", [this](const httplib::Request& request, httplib::Response& response) {
        if (!MayDelete(request, response)) {
            return;
        }
        std::optional<double> since, until;
        if (!NumberParam(request, response, "since", since) || !NumberParam(request, response, "until", until)) {
            return;
        }
        const std::string eventId = request.get_param_value("event");
        if (request.has_param("event") == (since || until)) {
            Refuse(response, 400, "give event=EVENTID, or since= and/or until= (seconds since 1970), not both");
            return;
        }
        try {
            const int64_t deleted =
                request.has_param("event") ? history_->Delete(eventId) : history_->Delete(since, until);
            response.set_content(fmt::format("{{\"deleted\":{}}}", deleted), "application/json");
        } catch (const ToolError& e) {
            Refuse(response, 503, e.what());
        }
    });

    // GET /api/history/export?since=&until=: a tar stream of
    // history/EVENTID.jpg for each event with a picture, then events.jsonl,
    // the events as /api/history lists them (newest first), one a line.
    server_.Get("/api/history/export", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<double> since, until;
        if (!NumberParam(request, response, "since", since) || !NumberParam(request, response, "until", until)) {
            return;
        }
        try {
            const int64_t count = history_->Count(since, until);
            if (count > kExportLimit) {
                Refuse(response, 413,
                       fmt::format("the range holds {} events, more than the {} one export takes: export a "
                                   "shorter range",
                                   count, kExportLimit));
                return;
            }
        } catch (const ToolError& e) {
            Refuse(response, 503, e.what());
            return;
        }
        std::shared_ptr<WebServer::StreamPlace> place = server_.TakeStreamPlace();
        if (!place) {
            Refuse(response, 503, "too many viewers");
            return;
        }
        struct Export {
            std::shared_ptr<WebServer::StreamPlace> place;
            std::optional<double> since, until;
            std::optional<int64_t> before;
            std::string lines;
            bool ended = false;
        };
        auto state = std::make_shared<Export>();
        state->place = std::move(place);
        state->since = since;
        state->until = until;
        response.set_header("Content-Disposition", "attachment; filename=\"upflow-history.tar\"");
        response.set_chunked_content_provider("application/x-tar", [this, state](size_t, httplib::DataSink& sink) {
            if (server_.stopping()) {
                return false;
            }
            std::string out;
            try {
                const std::vector<HistoryEvent> events =
                    history_->List(state->since, state->until, kExportPage, state->before);
                for (const HistoryEvent& e : events) {
                    nlohmann::ordered_json j = nlohmann::ordered_json::parse(HistoryEventsJson({e}))[0];
                    if (e.thumbnail) {
                        std::string name = "history/" + e.eventId + ".jpg";
                        if (!FitsTarHeader(name)) {
                            name = fmt::format("history/{}.jpg", e.sequence);
                            j["picture"] = name;
                        }
                        if (const auto jpeg = history_->Thumbnail(e.eventId)) {
                            out += TarHeader(name, jpeg->size(), static_cast<int64_t>(e.start));
                            out.append(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
                            out += TarPadding(jpeg->size());
                        } else {
                            j["picture"] = nullptr;  // deleted meanwhile
                        }
                    }
                    state->lines += j.dump() + "\n";
                }
                if (!events.empty()) {
                    state->before = events.back().sequence;
                }
                if (events.size() < static_cast<size_t>(kExportPage)) {
                    out += TarHeader("events.jsonl", state->lines.size(), static_cast<int64_t>(UnixNow()));
                    out += state->lines;
                    out += TarPadding(state->lines.size());
                    out += TarEnd();
                    state->ended = true;
                }
            } catch (const ToolError&) {
                // The stream breaks off unended: the archive is plainly cut.
                return false;
            }
            if (!sink.write(out.data(), out.size())) {
                return false;
            }
            if (state->ended) {
                sink.done();
            }
            return true;
        });
    });
}

}  // namespace upflow::tools
