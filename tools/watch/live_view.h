// upflow-watch --http: the live view of a running upflowd. The watch's loop
// hands it what it observes (frames, events, restarts, the pipeline's state);
// the server's threads turn that into the page, the MJPEG stream, Server-Sent
// Events, metrics and the health answer. The loop never waits on a viewer: it
// only swaps the newest picture and appends events, and viewers take them
// when they are ready, skipping what they were too slow for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/event_kind.h"
#include "output/result_log.h"
#include "watch/pipeline_state.h"
#include "watch/pipeline_view.h"
#include "web/http_options.h"
#include "web/http_server.h"
#include "web/stream_channels.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace upflow::tools {

struct LiveViewSettings {
    HttpConfig http;
    std::string version;  // the program's, for upflow_build_info
};

// A frame copied whole for the pictures, with what was published for it. It
// serves for nothing but the pictures; its JPEGs are encoded on first demand.
struct ShownFrame {
    int64_t frame = 0;
    std::vector<uint8_t> grey;
    std::vector<TrackedObject> objects;
    std::vector<ExclusionZone> zones;  // the enabled ones
    // The overlay as the page draws it: {"frame":F,"state":S,"objects":[...],"zones":[...]}.
    std::string overlayJson;

    const std::vector<unsigned char>& PlainJpeg() const;
    const std::vector<unsigned char>& AnnotatedJpeg() const;

private:
    mutable std::once_flag plainOnce_, annotatedOnce_;
    mutable std::vector<unsigned char> plain_, annotated_;
};

class LiveView final : public PipelineView {
public:
    explicit LiveView(LiveViewSettings settings);
    ~LiveView() override;

    void Start() override;
    std::string url() const override { return server_.url(); }
    bool WantsPicture(Clock::time_point now) const override;
    void ShowPicture(int64_t frame, const uint8_t* grey, const std::vector<TrackedObject>& objects,
                     std::span<const ExclusionZone> zones, Clock::time_point now) override;
    void PictureDropped() override;
    void Frame(int64_t frame, double time, int64_t finishedFrames, const ObjectChanges& changes,
               const std::vector<TrackedObject>& current, Clock::time_point now) override;
    void Missed(int64_t firstFrame, int64_t count) override;
    void Restarted(int64_t frame) override;
    void LetGo(int64_t frame, double time, const std::vector<TrackedObject>& objects, const char* reason,
               double noticed) override;
    // Every state but running clears the boxes from the picture on show.
    void Status(const StatusEvent& line, PipelineState state, Clock::time_point since, std::string why) override;
    void Progress(uint32_t word) override;
    void ServeHistory(EventHistory* history) override;

    // The texts the routes answer with, for the routes and their tests.
    std::string MetricsPage() const;
    // Status and text of /healthz: the state's code and its name first.
    std::pair<int, std::string> Health(Clock::time_point now) const;
    std::string ViewJson(Clock::time_point now) const;
    // /healthz's code for each state.
    static int HealthStatus(PipelineState state);

private:
    void AddRoutes();
    void AppendEvent(std::string line, std::optional<EventKind> kind);
    void NoteInterest();
    std::shared_ptr<const ShownFrame> PictureForRequest();
    // With the lock held.
    double FramesPerSecond(Clock::time_point now) const;
    void AppendLines(const std::string& text);
    // The stored events a new event stream starts with: the last ones, or
    // those after `resumeAt` (seconds since 1970), as SSE messages.
    std::string StoredEvents(std::optional<double> resumeAt) const;
    std::string StreamId(uint64_t line, double stamp) const;
    // Refuses (and answers) a deletion without credentials, without the
    // page's token or from another site's page.
    bool MayDelete(const httplib::Request& request, httplib::Response& response) const;
    void ServeReview();
    // An optional number parameter of the history's routes; false (answered
    // 400, naming it) when it is not a finite number.
    static bool NumberParam(const httplib::Request& request, httplib::Response& response, const char* name,
                            std::optional<double>& value);

    LiveViewSettings settings_;
    WebServer server_;
    LatestBoard<ShownFrame> pictures_;
    EventRing events_;
    std::ostringstream eventText_;
    JsonLinesWriter eventWriter_;
    Clock::duration pictureInterval_;

    std::atomic<int> mjpegViewers_{0};
    std::atomic<int64_t> lastInterest_{0};  // Clock ticks of the last picture request
    Clock::time_point lastShown_{};

    mutable std::mutex mutex_;  // guards what follows
    Clock::time_point started_;
    double startedUnix_ = 0.0;
    std::array<Clock::time_point, 32> recentFrames_{};  // times of the last frames, for the page's rate
    int64_t recentCount_ = 0;
    std::optional<Clock::time_point> lastFrame_;
    double lastFrameUnix_ = 0.0;
    PipelineState state_ = PipelineState::kRunning;
    Clock::time_point stateSince_;
    std::string stateWhy_;
    std::optional<uint32_t> progress_;
    int64_t framesProcessed_ = 0;
    int64_t objectsNow_ = 0;
    int64_t listsMissed_ = 0;
    int64_t restarts_ = 0;
    int64_t appears_ = 0, leaves_ = 0, missedEvents_ = 0, statusEvents_ = 0;
    int64_t picturesShown_ = 0, picturesDropped_ = 0;
    std::atomic<int64_t> picturesServed_{0};

    EventHistory* history_ = nullptr;
    // Names this run of the watch in the event stream's ids, so that an id
    // of another run is never taken for a line of this one's.
    std::string runToken_;
    // The token a page that deletes sends back (X-Upflow-Token): another
    // site's page cannot read it.
    std::string deleteToken_;
};

}  // namespace upflow::tools
