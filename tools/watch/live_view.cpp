/*
 * Puts a running watch on the web: the watch pushes frames, event lines, state and pictures in,
 * and HTTP handlers on other threads read them out as JPEGs, streams, metrics and JSON. Three
 * channels join the two sides: pictures_ hands out finished frames that are shared and no longer
 * changed, events_ keeps numbered lines for the event streams, and mutex_ guards the counters and
 * the state. Pictures are copied only while somebody looks, which requests signal through
 * NoteInterest and the count of MJPEG viewers. The event history is optional: ServeHistory adds
 * its routes and changes the form of the event ids, so it belongs before Start.
 */
#include "watch/live_view.h"
#include "watch/watch_clock.h"

#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "base/tool_error.h"
#include "output/annotation.h"
#include "output/event_history.h"
#include "output/jpeg_encoding.h"
#include "web/prometheus_text.h"
#include "live_view_assets.h"

namespace upflow::tools {

namespace {

// Streams open at once (MJPEG and events together): each holds a thread and
// the reference to one picture, so this bounds both.
constexpr int kMaxStreams = 8;
// Good enough to read a plate of text at 480 x 272, small enough to send five
// a second over a weak link.
constexpr int kJpegQuality = 80;
// A picture request keeps frames being copied for this long after it.
constexpr std::chrono::seconds kInterestSpan{3};
// How long a request for a single picture waits for one to be copied.
constexpr std::chrono::milliseconds kPictureWait{3000};
// A comment line on an idle event stream, so that a gone viewer is noticed.
constexpr std::chrono::seconds kEventKeepAlive{15};
// The longest a stream waits in one go before it looks at server_.stopping() again, so an idle
// stream ends about a quarter of a second after a stop at the latest.
constexpr std::chrono::milliseconds kStreamWake{250};

// The overlay as the page draws it, with the pipeline's state: the page
// tells the state over a picture that may be seconds old.
std::string OverlayJson(int64_t frame, const std::vector<TrackedObject>& objects,
                        const std::vector<ExclusionZone>& zones, PipelineState state) {
    nlohmann::json overlay{{"frame", frame},
                           {"width", kFrameWidth},
                           {"height", kFrameHeight},
                           {"state", PipelineStateName(state)}};
    // Set as an array even when nothing is tracked, so that the page gets [] and not a missing
    // key.
    overlay["objects"] = nlohmann::json::array();
    for (const TrackedObject& o : objects) {
        // The age counts frames since the object's first: first seen in frame 100 and shown in
        // frame 120 gives 20, and 0 in its first frame.
        overlay["objects"].push_back({{"id", o.id},
                                      {"x", o.rect.x},
                                      {"y", o.rect.y},
                                      {"width", o.rect.width},
                                      {"height", o.rect.height},
                                      {"age", frame - o.firstFrame}});
    }
    overlay["zones"] = nlohmann::json::array();
    for (const ExclusionZone& z : zones) {
        // Zones travel as two corners, unlike the objects above, which have one corner and a size.
        overlay["zones"].push_back({{"x1", z.x1}, {"y1", z.y1}, {"x2", z.x2}, {"y2", z.y2}});
    }
    return overlay.dump();
}

// The target the program was built for, in Debian's names.
constexpr const char* kTarget =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "armhf";
#else
    "other";
#endif

}  // namespace

// The first caller encodes, in its own thread, and call_once makes the others wait for that
// result, so a picture nobody asks for costs no encoding. If the encoding throws, the next caller
// tries again. The reference points into this frame, so a caller must hold its shared pointer
// while it uses the bytes.
const std::vector<unsigned char>& ShownFrame::PlainJpeg() const {
    std::call_once(plainOnce_, [this] { plain_ = EncodeJpeg(grey.data(), kFrameWidth, kFrameHeight, 1, kJpegQuality); });
    return plain_;
}

const std::vector<unsigned char>& ShownFrame::AnnotatedJpeg() const {
    std::call_once(annotatedOnce_, [this] {
        // Drawing goes into a separate RGB buffer: the grey picture has to stay as it is, since
        // PlainJpeg may be encoding it in another thread at the same time.
        std::vector<uint8_t> rgb(kRgbFrameBytes);
        DrawAnnotatedFrame(grey.data(), frame, objects, zones, rgb.data());
        annotated_ = EncodeJpeg(rgb.data(), kFrameWidth, kFrameHeight, 3, kJpegQuality);
    });
    return annotated_;
}

// The picture interval is the reciprocal of the configured rate, so 5 a second gives 200 ms, and
// the rate must be above zero when it arrives here. The event writer is bound to eventText_, which
// the methods below empty before each use and read back after it.
LiveView::LiveView(LiveViewSettings settings)
    : settings_(std::move(settings)),
      server_(settings_.http, kMaxStreams),
      eventWriter_(eventText_, true),
      pictureInterval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.http.fps))),
      started_(Clock::now()),
      startedUnix_(UnixNow()),
      stateSince_(started_) {
    // The start time in whole milliseconds, so 1700000000.5 s becomes "1700000000500". It has to
    // be digits only, because the /events handler checks the run part of a returned id for that
    // before comparing it with this token.
    runToken_ = std::to_string(static_cast<int64_t>(startedUnix_ * 1000.0));
    AddRoutes();
}

// The waiting streams are woken first, so that those asleep in pictures_ or events_ come back
// before the server is stopped. Stop is called here in the body, while the members the handlers
// use through this still exist.
LiveView::~LiveView() {
    pictures_.WakeAll();
    events_.WakeAll();
    server_.Stop();
}

void LiveView::Start() { server_.Start(); }

// The time is kept as a bare tick count in an atomic, so a request can write it without the lock.
// Relaxed order is enough, as no other data is read on the strength of it.
void LiveView::NoteInterest() {
    lastInterest_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// True when somebody is looking (an open MJPEG stream, or a picture request within kInterestSpan)
// and the last picture is old enough. At 5 pictures a second, one shown at 10.0 s makes this false
// at 10.1 s and true from 10.2 s. lastShown_ has no lock, so this and ShowPicture belong on the
// same thread.
bool LiveView::WantsPicture(Clock::time_point now) const {
    const bool watched = mjpegViewers_.load(std::memory_order_relaxed) > 0 ||
                         now - Clock::time_point(Clock::duration(lastInterest_.load(std::memory_order_relaxed))) <
                             kInterestSpan;
    return watched && now - lastShown_ >= pictureInterval_;
}

// Copies everything it is given, so the caller's buffer, which must hold UPFLOW_FRAME_BYTES, may
// be refilled once this returns. The new frame is completed before Publish and left alone
// afterwards; that is what lets many request threads read it without a lock.
void LiveView::ShowPicture(int64_t frame, const uint8_t* grey, const std::vector<TrackedObject>& objects,
                           std::span<const ExclusionZone> zones, Clock::time_point now) {
    auto shown = std::make_shared<ShownFrame>();
    shown->frame = frame;
    shown->grey.assign(grey, grey + UPFLOW_FRAME_BYTES);
    shown->objects = objects;
    for (const ExclusionZone& z : zones) {
        // Only zones that are switched on are kept, so both the overlay and the drawn picture
        // leave out the disabled ones.
        if (z.enable != 0) {
            shown->zones.push_back(z);
        }
    }
    lastShown_ = now;
    // The state is copied out under the lock and the JSON built after it, so that formatting does
    // not hold up the handlers waiting for the mutex.
    PipelineState state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++picturesShown_;
        state = state_;
    }
    shown->overlayJson = OverlayJson(frame, shown->objects, shown->zones, state);
    pictures_.Publish(std::move(shown));
}

void LiveView::PictureDropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++picturesDropped_;
}

// Passes one line, without its newline, to the event ring and counts it by kind. A line with no
// kind is still sent but counted nowhere here. The time given to the ring comes back as the stamp
// that ends the line's id when there is a history.
void LiveView::AppendEvent(std::string line, std::optional<EventKind> kind) {
    if (kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (*kind) {
            case EventKind::kAppear:
                ++appears_;
                break;
            case EventKind::kLeave:
                ++leaves_;
                break;
            case EventKind::kMissed:
                ++missedEvents_;
                break;
            case EventKind::kStatus:
                ++statusEvents_;
                break;
        }
    }
    events_.Append(std::move(line), UnixNow());
}

void LiveView::Frame(int64_t frame, double time, int64_t finishedFrames, const ObjectChanges& changes,
                     const std::vector<TrackedObject>& current, Clock::time_point now) {
    // The lines are written as the event stream writes them, then split.
    eventText_.str({});
    eventWriter_.Frame(frame, time, static_cast<int64_t>(std::time(nullptr)), changes, current);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // recentCount_ is the number of times ever stored, and its remainder picks the slot, so a
        // full ring overwrites its oldest entry. With 4 slots and 6 times stored, the next goes
        // into slot 2.
        recentFrames_[static_cast<size_t>(recentCount_ % int64_t(recentFrames_.size()))] = now;
        ++recentCount_;
        lastFrame_ = now;
        lastFrameUnix_ = UnixNow();
        // The total is the caller's own, so it is set and not added to; calling this once for
        // several finished frames still leaves it right.
        framesProcessed_ = finishedFrames;
        objectsNow_ = static_cast<int64_t>(current.size());
    }
    AppendLines(eventText_.str());
}

// Each line becomes one event. Parsing is told not to throw, so a line that is not a JSON object,
// or has no text under "type", goes out uncounted instead of ending the watch. The line is moved
// away only after it has been parsed.
void LiveView::AppendLines(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        const std::optional<EventKind> kind =
            parsed.is_object() && parsed.contains("type") && parsed["type"].is_string()
                ? EventKindNamed(parsed["type"].get<std::string>())
                : std::nullopt;
        AppendEvent(std::move(line), kind);
    }
}

// The object count drops to 0 before the lines are appended, so a page that reacts to them by
// asking for /view.json already finds the new count.
void LiveView::LetGo(int64_t frame, double time, const std::vector<TrackedObject>& objects, const char* reason,
                     double noticed) {
    eventText_.str({});
    eventWriter_.Shutdown(frame, time, objects, reason, noticed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        objectsNow_ = 0;
    }
    AppendLines(eventText_.str());
}

void LiveView::Status(const StatusEvent& line, PipelineState state, Clock::time_point since, std::string why) {
    eventText_.str({});
    eventWriter_.Status(line);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = state;
        stateSince_ = since;
        stateWhy_ = std::move(why);
        if (state == PipelineState::kGone) {
            progress_.reset();  // what a removed segment or a dead upflowd last said is no count
        }
        // Outside the running state nothing counts as held, whatever the last frame listed; the
        // next call of Frame sets the count again.
        if (state != PipelineState::kRunning) {
            objectsNow_ = 0;
        }
    }
    // The picture on show stays, without its boxes when they are no longer
    // held, and with the state for the page to tell.
    if (const std::shared_ptr<const ShownFrame> shown = pictures_.Latest()) {
        // The published frame is shared with readers and may have its JPEGs encoded already, so it
        // is not altered. A new one is filled instead, which starts with no cached JPEG and so is
        // drawn afresh without the old boxes.
        auto again = std::make_shared<ShownFrame>();
        again->frame = shown->frame;
        again->grey = shown->grey;
        again->zones = shown->zones;
        if (state == PipelineState::kRunning) {
            again->objects = shown->objects;
        }
        again->overlayJson = OverlayJson(again->frame, again->objects, again->zones, state);
        pictures_.Publish(std::move(again));
    }
    // Sent last, so that whoever hears of the change through the event stream finds the state and
    // the picture already updated.
    AppendLines(eventText_.str());
}

void LiveView::Progress(uint32_t word) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A word whose generation part is zero is ignored and the last good word stays, so the metrics
    // keep their values until Status reports the pipeline gone.
    if ((word >> UPFLOW_PROGRESS_GENERATION_SHIFT) != 0) {
        progress_ = word;
    }
}

void LiveView::Missed(int64_t firstFrame, int64_t count) {
    eventText_.str({});
    eventWriter_.Missed(firstFrame, count);
    std::string line = eventText_.str();
    // AppendEvent wants a bare line, and this path does not go through AppendLines, whose getline
    // would have taken the newline off.
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Adds the number of lists lost, while AppendEvent below counts one event line: a gap of 5
        // frames raises listsMissed_ by 5 and missedEvents_ by 1.
        listsMissed_ += count;
    }
    AppendEvent(std::move(line), EventKind::kMissed);
}

void LiveView::Restarted(int64_t frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++restarts_;
    }
    // Built here and sent without a kind, so a restart does not show up in upflow_events_total; it
    // has its own counter, restarts_.
    AppendEvent(nlohmann::json{{"type", "restart"}, {"frame", frame}}.dump(), std::nullopt);
}

int LiveView::HealthStatus(PipelineState state) {
    // One code a state, chosen so that a plain HTTP check reads it aright:
    // idle is the camera's side being away (the service unavailable), stuck
    // an upstream that does not answer in time, gone an upstream that is not
    // there.
    switch (state) {
        case PipelineState::kRunning:
            return 200;
        case PipelineState::kIdle:
            return 503;
        case PipelineState::kStuck:
            return 504;
        case PipelineState::kGone:
            return 502;
    }
    // Reached only by a value outside the four cases above, which then reads as gone.
    return 502;
}

std::pair<int, std::string> LiveView::Health(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until the first frame, the watch's start counts as the last hand-back,
    // as it does for the state.
    const double quiet = Seconds(now - (lastFrame_ ? *lastFrame_ : started_));
    std::string text;
    switch (state_) {
        case PipelineState::kRunning:
            text = "running\n";
            break;
        case PipelineState::kIdle:
            text = fmt::format("idle: no frame handed back for {:.1f} s, and none offered to upflowd\n", quiet);
            break;
        case PipelineState::kStuck:
            text = fmt::format("stuck: a frame waits for upflowd, and none was handed back for {:.1f} s\n", quiet);
            break;
        case PipelineState::kGone:
            text = fmt::format("gone: {}\n", stateWhy_);
            break;
    }
    int status = HealthStatus(state_);
    if (history_ != nullptr && history_->condition() != HistoryCondition::kOk) {
        // A store that cannot write degrades the watch's health, while
        // detection and publication go on: a running pipeline answers 503.
        text += fmt::format("degraded: the event history is {}: {}\n", HistoryConditionName(history_->condition()),
                            history_->conditionDetail());
        // Only a 200 gives way. A stuck pipeline keeps its 504 and a gone one its 502, so the code
        // still tells of the pipeline's trouble while the text names both.
        status = status == 200 ? 503 : status;
    }
    return {status, text};
}

// Expects the caller to hold mutex_ and does not take it itself, since ViewJson calls it with the
// lock held. Fewer than two stored times make no interval, hence 0.
double LiveView::FramesPerSecond(Clock::time_point now) const {
    const int64_t size = int64_t(recentFrames_.size());
    const int64_t kept = std::min<int64_t>(recentCount_, size);
    if (kept < 2) {
        return 0.0;
    }
    // recentCount_ - 1 is the entry written last, and recentCount_ - kept the oldest still there.
    // With 4 slots and 6 times stored, the newest is in slot 1 and the oldest in slot 2, the one
    // to be overwritten next.
    const Clock::time_point newest = recentFrames_[size_t((recentCount_ - 1) % size)];
    const Clock::time_point oldest = recentFrames_[size_t((recentCount_ - kept) % size)];
    // A rate that stopped is no rate: a frame overdue by more than the span
    // of the recent ones counts the rate down to 0.
    const double span = Seconds(newest - oldest);
    // Times enclose one gap fewer than their number: 11 of them over 2 s are 10 gaps, so 5 frames
    // a second. If the newest is then 2 s old or more, the answer is 0. The test for a span above
    // 0 keeps equal times from dividing by zero.
    return span > 0 && Seconds(now - newest) < span ? double(kept - 1) / span : 0.0;
}

// One lock is held for the whole page, so the counters under it belong to the same moment. The
// atomics, the open streams and the history's figures are read on their own and may be slightly
// newer.
std::string LiveView::MetricsPage() const {
    tools::MetricsText m;
    std::lock_guard<std::mutex> lock(mutex_);
    m.Family("upflow_build_info", "gauge", "The watch's version and target; always 1",
             {{{{"version", settings_.version}, {"target", kTarget}}, 1.0}});
    m.Gauge("upflow_watch_start_time_seconds", "When the watch started, in seconds since 1970", startedUnix_);
    std::vector<std::pair<MetricsText::Labels, double>> states;
    // Each state gets a sample, 1 for the current one and 0 for the rest, so no series disappears
    // when the state changes.
    for (PipelineState state : kPipelineStates) {
        states.push_back({{{"state", PipelineStateName(state)}}, state == state_ ? 1.0 : 0.0});
    }
    m.Family("upflow_pipeline_state", "gauge", "The pipeline's state as the segment shows it: 1 for the current one",
             states);
    m.Counter("upflow_frames_processed_total", "Frames upflowd handed back since the watch started",
              double(framesProcessed_));
    // Left out until a frame has come back, because a 0 here would read as a frame from 1970.
    if (lastFrame_) {
        m.Gauge("upflow_last_frame_timestamp_seconds", "When upflowd last handed a frame back, in seconds since 1970",
                lastFrameUnix_);
    }
    if (progress_) {
        // upflowd counts modulo 2^21 across its restarts: a wrap reads as a
        // counter reset, which rate() and increase() take in their stride.
        m.Counter("upflowd_frames_finished_total",
                  "Frames upflowd has finished on this segment, modulo 2^21, from its progress word",
                  double(*progress_ & UPFLOW_PROGRESS_COUNT_MASK));
        m.Gauge("upflowd_generation", "upflowd's start-up on this segment, odd 1 to 253 while it serves, even while it starts, round again after 254",
                double(*progress_ >> UPFLOW_PROGRESS_GENERATION_SHIFT));
    }
    m.Gauge("upflow_objects_published", "Objects upflowd publishes now", double(objectsNow_));
    m.Family("upflow_events_total", "counter", "Event lines the watch wrote, by type",
             {{{{"type", std::string(EventKindName(EventKind::kAppear))}}, double(appears_)},
              {{{"type", std::string(EventKindName(EventKind::kLeave))}}, double(leaves_)},
              {{{"type", std::string(EventKindName(EventKind::kMissed))}}, double(missedEvents_)},
              {{{"type", std::string(EventKindName(EventKind::kStatus))}}, double(statusEvents_)}});
    m.Counter("upflow_lists_missed_total", "Frames whose published lists were replaced before they were read",
              double(listsMissed_));
    m.Counter("upflow_restarts_total", "Restarts of upflowd seen", double(restarts_));
    m.Counter("upflow_watch_pictures_shown_total", "Frames copied whole for the pictures", double(picturesShown_));
    m.Counter("upflow_watch_pictures_dropped_total",
              "Frames wanted for a picture but refilled by the capture side during the copy",
              double(picturesDropped_));
    m.Counter("upflow_watch_pictures_served_total", "JPEG pictures sent to viewers",
              double(picturesServed_.load(std::memory_order_relaxed)));
    m.Gauge("upflow_watch_streams_open", "Open MJPEG and event streams", double(server_.openStreams()));
    if (history_ != nullptr) {
        const HistoryCondition now = history_->condition();
        std::vector<std::pair<MetricsText::Labels, double>> conditions;
        for (HistoryCondition c : {HistoryCondition::kOk, HistoryCondition::kFull, HistoryCondition::kReadOnly,
                                   HistoryCondition::kFailed}) {
            conditions.push_back({{{"state", HistoryConditionName(c)}}, c == now ? 1.0 : 0.0});
        }
        m.Family("upflow_history_state", "gauge",
                 "The event history's condition (--history-db): 1 for the current one", conditions);
        m.Counter("upflow_history_write_failures_total", "Writes to the event history that failed",
                  double(history_->writeFailures()));
        m.Gauge("upflow_history_file_bytes", "The event history's file and write-ahead log on the storage",
                double(history_->fileBytes()));
        m.Gauge("upflow_history_messages_waiting", "MQTT event messages kept until the broker acknowledges them",
                double(history_->messagesWaiting()));
        m.Counter("upflow_history_messages_dropped_total",
                  "Waiting MQTT event messages that retention removed with their events before they were sent",
                  double(history_->messagesDropped()));
    }
    return m.text();
}

// The rate is given as 0 in any state but running, even if the recent frame times would still
// yield one.
std::string LiveView::ViewJson(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nlohmann::json{{"state", PipelineStateName(state_)},
                          {"stateSeconds", Seconds(now - stateSince_)},
                          {"fps", state_ == PipelineState::kRunning ? FramesPerSecond(now) : 0.0},
                          {"frames", framesProcessed_},
                          {"objects", objectsNow_},
                          {"restarts", restarts_},
                          {"missed", listsMissed_},
                          {"pictureFps", settings_.http.fps}}
        .dump();
}

// The interest is noted before anything else: with no stream open, it is what makes WantsPicture
// ask for a picture at all, and a wait without it could run out in vain. A picture already there
// is returned at once, however old, and the request itself prompts a newer one for the next.
// Returns null if none comes within kPictureWait.
std::shared_ptr<const ShownFrame> LiveView::PictureForRequest() {
    NoteInterest();
    std::shared_ptr<const ShownFrame> shown = pictures_.Latest();
    if (!shown) {
        uint64_t seen = 0;
        shown = pictures_.WaitNewer(seen, kPictureWait);
    }
    return shown;
}

void LiveView::AddRoutes() {
    server_.ServeAssets(kLiveViewAssets);

    server_.Get("/frame.jpg", [this](const httplib::Request&, httplib::Response& response) {
        const std::shared_ptr<const ShownFrame> shown = PictureForRequest();
        if (!shown) {
            response.status = 503;
            response.set_content("no picture yet: no frame has been handed back\n", "text/plain");
            return;
        }
        // The bytes belong to the frame, so the shared pointer is held until set_content has
        // copied them, even if a newer picture is published meanwhile.
        const std::vector<unsigned char>& jpeg = shown->PlainJpeg();
        // The overlay travels with its picture, so the page never draws one
        // frame's boxes over another frame.
        response.set_header("X-Upflow-Overlay", shown->overlayJson);
        response.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
        picturesServed_.fetch_add(1, std::memory_order_relaxed);
    });

    server_.Get("/snapshot.jpg", [this](const httplib::Request&, httplib::Response& response) {
        const std::shared_ptr<const ShownFrame> shown = PictureForRequest();
        if (!shown) {
            response.status = 503;
            response.set_content("no picture yet: no frame has been handed back\n", "text/plain");
            return;
        }
        // The boxes are drawn into this picture, so it needs no overlay header.
        const std::vector<unsigned char>& jpeg = shown->AnnotatedJpeg();
        response.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
        picturesServed_.fetch_add(1, std::memory_order_relaxed);
    });

    server_.Get("/stream.mjpeg", [this](const httplib::Request&, httplib::Response& response) {
        std::shared_ptr<WebServer::StreamPlace> place = server_.TakeStreamPlace();
        if (!place) {
            response.status = 503;
            response.set_content("too many viewers\n", "text/plain");
            return;
        }
        // Ties the viewer count and the stream place to the life of the stream: when httplib drops
        // the content provider, for whatever reason, both are given back. It is held by a shared
        // pointer because the provider may be copied, and a copied Viewer would be subtracted
        // twice but added once.
        struct Viewer {
            LiveView* view;
            std::shared_ptr<WebServer::StreamPlace> place;
            uint64_t seen = 0;
            explicit Viewer(LiveView* v, std::shared_ptr<WebServer::StreamPlace> p) : view(v), place(std::move(p)) {
                view->mjpegViewers_.fetch_add(1, std::memory_order_relaxed);
            }
            ~Viewer() { view->mjpegViewers_.fetch_sub(1, std::memory_order_relaxed); }
        };
        auto viewer = std::make_shared<Viewer>(this, std::move(place));
        response.set_content_provider(MjpegContentType(), [this, viewer](size_t, httplib::DataSink& sink) {
            if (server_.stopping()) {
                return false;
            }
            const std::shared_ptr<const ShownFrame> shown = pictures_.WaitNewer(viewer->seen, kStreamWake);
            if (!shown) {
                // No new picture within kStreamWake is not an end: nothing is written, and
                // returning true has httplib call again.
                return !server_.stopping();
            }
            const std::vector<unsigned char>& jpeg = shown->AnnotatedJpeg();
            const std::string head = MjpegPartHeader(jpeg.size());
            // A viewer that stopped reading blocks here, in its own thread,
            // until the write times out; the others and the watch go on.
            if (!sink.write(head.data(), head.size()) ||
                !sink.write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()) || !sink.write("\r\n", 2)) {
                return false;
            }
            picturesServed_.fetch_add(1, std::memory_order_relaxed);
            return true;
        });
    });

    server_.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
        std::shared_ptr<WebServer::StreamPlace> place = server_.TakeStreamPlace();
        if (!place) {
            response.status = 503;
            response.set_content("too many viewers\n", "text/plain");
            return;
        }
        struct Listener {
            std::shared_ptr<WebServer::StreamPlace> place;
            uint64_t cursor = 0;
            Clock::time_point lastSent = Clock::now();
            std::string first;  // stored events, sent before the ring's lines
        };
        auto listener = std::make_shared<Listener>();
        listener->place = std::move(place);
        // Taken before the store is read below, so a line that arrives during that read is still
        // ahead of the cursor and gets sent.
        listener->cursor = events_.last();
        // A reconnecting EventSource names the last event it had; it gets what
        // followed, from the ring while it still holds it, else (and after a
        // restart of the watch) from the store.
        const std::string lastId = request.get_header_value("Last-Event-ID");
        // At most 19 digits, and even 9999999999999999999 fits into 64 bits, so the stoull calls
        // below cannot throw on what passes this.
        const auto digits = [](const std::string& text) {
            return !text.empty() && text.size() < 20 && text.find_first_not_of("0123456789") == std::string::npos;
        };
        if (!history_) {
            if (digits(lastId)) {
                listener->cursor = std::min<uint64_t>(std::stoull(lastId), listener->cursor);
            }
        } else {
            // RUN-LINE-MILLISECONDS: this run's line, or a time to resume
            // the store from (line 0: a stored event's message).
            std::optional<double> resumeAt;
            bool fromRing = false;
            const size_t dash1 = lastId.find('-');
            const size_t dash2 = dash1 == std::string::npos ? dash1 : lastId.find('-', dash1 + 1);
            if (dash2 != std::string::npos) {
                const std::string run = lastId.substr(0, dash1);
                const std::string line = lastId.substr(dash1 + 1, dash2 - dash1 - 1);
                const std::string ms = lastId.substr(dash2 + 1);
                if (digits(run) && digits(line) && digits(ms)) {
                    const uint64_t n = std::stoull(line);
                    if (run == runToken_ && n > 0 && n <= listener->cursor &&
                        listener->cursor - n < EventRing::kCapacity) {
                        listener->cursor = n;
                        fromRing = true;
                    } else {
                        resumeAt = double(std::stoull(ms)) / 1000.0;
                    }
                }
            }
            try {
                // Without a resume time this fetches the newest stored events, for a new viewer;
                // with one, what changed after it.
                if (!fromRing) {
                    listener->first = StoredEvents(resumeAt);
                }
            } catch (const ToolError& e) {
                // A line that starts with a colon is a comment to an EventSource, so a store that
                // cannot be read shows in the stream without becoming an event, and the live lines
                // still follow.
                listener->first = ": " + std::string(e.what()) + "\n\n";
            }
        }
        response.set_content_provider("text/event-stream", [this, listener](size_t, httplib::DataSink& sink) {
            if (server_.stopping()) {
                return false;
            }
            if (!listener->first.empty()) {
                // Emptied as it is taken, so the stored part is sent once and the next call goes
                // on with the ring.
                const std::string first = std::exchange(listener->first, {});
                listener->lastSent = Clock::now();
                return sink.write(first.data(), first.size());
            }
            std::vector<std::string> lines;
            std::vector<double> stamps;
            uint64_t skipped = 0;
            const uint64_t before = listener->cursor;
            events_.WaitSince(listener->cursor, lines, skipped, kStreamWake, &stamps);
            std::string out;
            // Lines the ring had already dropped keep their numbers: with the cursor at 40 and 3
            // skipped, the first line sent is 44. A resume by id depends on this.
            uint64_t id = before + skipped;
            for (size_t i = 0; i < lines.size(); ++i) {
                ++id;
                // The two forms match what the start of this handler accepts back as
                // Last-Event-ID: three parts with a history, a plain number without.
                out += history_ ? SseMessage(StreamId(id, stamps[i]), lines[i]) : SseMessage(id, lines[i]);
            }
            const Clock::time_point now = Clock::now();
            if (out.empty() && now - listener->lastSent >= kEventKeepAlive) {
                out = ": still here\n\n";
            }
            if (out.empty()) {
                return !server_.stopping();
            }
            listener->lastSent = now;
            return sink.write(out.data(), out.size());
        });
    });

    server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(MetricsPage(), tools::MetricsText::kContentType);
    });

    server_.Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        const auto [status, reason] = Health(Clock::now());
        response.status = status;
        response.set_content(reason, "text/plain");
    });

    server_.Get("/view.json", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(ViewJson(Clock::now()), "application/json");
    });
}

// Keeps a plain pointer and does not own the history, which must outlive the server's handlers.
// history_ is set without a lock although /events reads it from other threads, so this has to
// happen before requests are served.
void LiveView::ServeHistory(EventHistory* history) {
    history_ = history;
    ServeReview();
    // GET /api/history?since=&until=&limit=&before=: newest first, times in
    // seconds since 1970 (since inclusive, until not), limit 1..1000
    // (50), before: the "next" of the page before, for the one after it.
    server_.Get("/api/history", [history](const httplib::Request& request, httplib::Response& response) {
        const auto number = [&](const char* name, std::optional<double>& value) {
            return NumberParam(request, response, name, value);
        };
        std::optional<double> since, until, limit, before;
        // A parameter that fails has already been answered with a 400 by NumberParam, so returning
        // is all that is left to do.
        if (!number("since", since) || !number("until", until) || !number("limit", limit) ||
            !number("before", before)) {
            return;
        }
        // Checked while still a double, before the cast below, so 2.5 and 1001 are both refused
        // instead of being cut to a whole number or passed on.
        if (limit && !(*limit >= 1 && *limit <= 1000 && *limit == std::floor(*limit))) {
            response.status = 400;
            response.set_content("limit: must be a whole number from 1 to 1000\n", "text/plain");
            return;
        }
        const int count = limit ? static_cast<int>(*limit) : 50;
        try {
            const std::vector<HistoryEvent> events = history->List(
                since, until, count, before ? std::optional<int64_t>(static_cast<int64_t>(*before)) : std::nullopt);
            // A full page gives its last event's sequence as the place to go on from, a shorter
            // one null: with a limit of 50, 50 events ending at sequence 812 give 812, and 49 give
            // null. If exactly 50 were left, the next page is simply empty. The limit is at least
            // 1, so a full page has a last event.
            const std::string next = events.size() == static_cast<size_t>(count)
                                         ? std::to_string(events.back().sequence)
                                         : std::string("null");
            response.set_content(fmt::format("{{\"events\":{},\"next\":{}}}", HistoryEventsJson(events), next),
                                 "application/json");
        } catch (const ToolError& e) {
            response.status = 503;
            response.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    });
    server_.GetNamed("/history/", ".jpg", [history](const std::string& eventId, const httplib::Request&,
                                                    httplib::Response& response) {
        try {
            const std::optional<std::vector<uint8_t>> jpeg = history->Thumbnail(eventId);
            if (!jpeg) {
                response.status = 404;
                response.set_content("no picture of that event\n", "text/plain");
                return;
            }
            // An event's picture never changes once stored.
            response.set_header("Cache-Control", "private, max-age=86400, immutable");
            response.set_content(reinterpret_cast<const char*>(jpeg->data()), jpeg->size(), "image/jpeg");
        } catch (const ToolError& e) {
            response.status = 503;
            response.set_content(std::string(e.what()) + "\n", "text/plain");
        }
    });
}

// Without a listen address there is no live view, and the caller gets null and has to check for
// it. Otherwise the caller owns the view and still has to call Start, which is not done here, so
// history routes can be added in between.
std::unique_ptr<PipelineView> OpenLiveView(const HttpOptions& http, const std::string& version) {
    if (http.listen.empty()) {
        return nullptr;
    }
    return std::make_unique<LiveView>(LiveViewSettings{ResolveHttpOptions(http), version});
}

}  // namespace upflow::tools
