/*
 * Turns what a watch loop reports into HTTP answers. Pictures go from ShowPicture to a board that
 * holds the newest one, and events go from Frame, Missed, Restarted and Gone through AppendEvent
 * into a ring that the event streams read. Counters and times are kept under mutex_ for the
 * metrics, health and state answers. The event writer, its text buffer and lastShown_ have no
 * lock, so the reporting calls and WantsPicture belong on one thread.
 */
#include "watch/live_view.h"

#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>

#include "output/annotation.h"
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
// The state reads "restarted" this long after a restart.
constexpr std::chrono::seconds kRestartedSpan{10};
// A comment line on an idle event stream, so that a gone viewer is noticed.
constexpr std::chrono::seconds kEventKeepAlive{15};
// The longest a stream handler sleeps before it looks again whether the server is stopping.
constexpr std::chrono::milliseconds kStreamWake{250};

double Seconds(LiveView::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The first caller encodes while others asking at the same time wait, so viewers share one
// encoding. If the encoder throws, the flag stays unset and the next caller tries again. The
// reference is valid only while the ShownFrame lives, so callers keep their shared_ptr.
const std::vector<unsigned char>& ShownFrame::PlainJpeg() const {
    std::call_once(plainOnce_, [this] { plain_ = EncodeJpeg(grey.data(), kFrameWidth, kFrameHeight, 1, kJpegQuality); });
    return plain_;
}

// Has its own flag, so a frame seen only in one form is never encoded in the other. The boxes are
// drawn into a temporary RGB buffer, which leaves grey untouched for PlainJpeg.
const std::vector<unsigned char>& ShownFrame::AnnotatedJpeg() const {
    std::call_once(annotatedOnce_, [this] {
        std::vector<uint8_t> rgb(kRgbFrameBytes);
        DrawAnnotatedFrame(grey.data(), frame, objects, zones, rgb.data());
        annotated_ = EncodeJpeg(rgb.data(), kFrameWidth, kFrameHeight, 3, kJpegQuality);
    });
    return annotated_;
}

// The picture interval is the inverse of the rate, so 5 pictures a second give 200 ms; the rate
// must be above 0. The members are built in the order of their declaration, which puts eventText_
// before the writer that refers to it.
LiveView::LiveView(LiveViewSettings settings)
    : settings_(std::move(settings)),
      server_(settings_.http, kMaxStreams),
      eventWriter_(eventText_, true),
      pictureInterval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.http.fps))),
      started_(Clock::now()) {
    AddRoutes();
}

// Sleeping handlers are woken first, so that Stop need not sit out their waits. Stop has to be
// called here, while all members still exist: pictures_ and events_ are declared after server_ and
// so are destroyed before it, yet the handlers use them.
LiveView::~LiveView() {
    pictures_.WakeAll();
    events_.WakeAll();
    server_.Stop();
}

void LiveView::Start() { server_.Start(); }

// Relaxed order is enough, because the tick count stands alone and announces no other data.
void LiveView::NoteInterest() {
    lastInterest_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// With 5 pictures a second and the last one shown at 1.00 s, a frame at 1.15 s is not wanted and
// one at 1.20 s is. An open MJPEG stream counts as watching for as long as it lasts, a single
// request for 3 seconds.
bool LiveView::WantsPicture(Clock::time_point now) const {
    const bool watched = mjpegViewers_.load(std::memory_order_relaxed) > 0 ||
                         now - Clock::time_point(Clock::duration(lastInterest_.load(std::memory_order_relaxed))) <
                             kInterestSpan;
    return watched && now - lastShown_ >= pictureInterval_;
}

// Copies the pixels, so the caller may let go of its buffer afterwards; grey must hold
// UPFLOW_FRAME_BYTES bytes. Everything is filled in before Publish, since server threads read the
// picture from then on without a lock.
void LiveView::ShowPicture(int64_t frame, const uint8_t* grey, const std::vector<TrackedObject>& objects,
                           std::span<const ExclusionZone> zones, Clock::time_point now) {
    auto shown = std::make_shared<ShownFrame>();
    shown->frame = frame;
    shown->grey.assign(grey, grey + UPFLOW_FRAME_BYTES);
    shown->objects = objects;
    nlohmann::json overlay{{"frame", frame}, {"width", kFrameWidth}, {"height", kFrameHeight}};
    // Made an array explicitly, because without objects the field would otherwise be missing
    // instead of [].
    overlay["objects"] = nlohmann::json::array();
    for (const TrackedObject& o : objects) {
        // The age is counted in frames: an object first seen at frame 100 has age 20 at frame 120.
        overlay["objects"].push_back({{"id", o.id},
                                      {"x", o.rect.x},
                                      {"y", o.rect.y},
                                      {"width", o.rect.width},
                                      {"height", o.rect.height},
                                      {"age", frame - o.firstFrame}});
    }
    overlay["zones"] = nlohmann::json::array();
    for (const ExclusionZone& z : zones) {
        // A disabled zone is left out of both the list drawn into the JPEG and the overlay, so the
        // two agree.
        if (z.enable != 0) {
            shown->zones.push_back(z);
            overlay["zones"].push_back({{"x1", z.x1}, {"y1", z.y1}, {"x2", z.x2}, {"y2", z.y2}});
        }
    }
    shown->overlayJson = overlay.dump();
    lastShown_ = now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++picturesShown_;
    }
    pictures_.Publish(std::move(shown));
}

// Leaves lastShown_ alone, so the next frame can be wanted at once instead of after another
// interval.
void LiveView::PictureDropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++picturesDropped_;
}

// Counts the event by its type and passes the line on. A line of another type, or with none, still
// reaches the viewers but is not counted.
void LiveView::AppendEvent(std::string line, const std::string& type) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (type == "appear") {
            ++appears_;
        } else if (type == "leave") {
            ++leaves_;
        } else if (type == "missed") {
            ++missedEvents_;
        } else if (type == "restart") {
            ++restartEvents_;
        } else if (type == "gone") {
            ++goneEvents_;
        }
    }
    // Appended after mutex_ is released, so the two locks are never nested and a reader of the
    // counters does not wait for the ring.
    events_.Append(std::move(line));
}

void LiveView::Frame(int64_t frame, double time, int64_t finishedFrames, const ObjectChanges& changes,
                     const std::vector<TrackedObject>& current, Clock::time_point now) {
    // The lines are written as the event stream writes them, then split.
    eventText_.str({});
    // The event carries wall-clock time, while now comes from the steady clock and serves the rate
    // and the time-outs, which a clock change must not disturb.
    eventWriter_.Frame(frame, time, static_cast<int64_t>(std::time(nullptr)), changes, current);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The write position wraps: with 32 slots, the 33rd frame (count 32) overwrites slot 0,
        // the oldest time.
        recentFrames_[static_cast<size_t>(recentCount_ % int64_t(recentFrames_.size()))] = now;
        ++recentCount_;
        lastFrame_ = now;
        // Set, not added to, because the caller passes a running total.
        framesProcessed_ = finishedFrames;
        objectsNow_ = static_cast<int64_t>(current.size());
    }
    std::istringstream lines(eventText_.str());
    for (std::string line; std::getline(lines, line);) {
        // Parsing with exceptions off gives a discarded value for a bad line; is_object is then
        // false and the type stays empty.
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        const std::string type = parsed.is_object() && parsed.contains("type") && parsed["type"].is_string()
                                     ? parsed["type"].get<std::string>()
                                     : std::string();
        AppendEvent(std::move(line), type);
    }
}

// A gap of 3 frames adds 3 to listsMissed_ but only 1 to missedEvents_, as it is one event.
void LiveView::Missed(int64_t firstFrame, int64_t count) {
    eventText_.str({});
    eventWriter_.Missed(firstFrame, count);
    std::string line = eventText_.str();
    // The writer ends its line with a newline, but lines in the ring carry none, like those
    // getline yields in Frame.
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listsMissed_ += count;
    }
    AppendEvent(std::move(line), "missed");
}

// The state is updated before the event is appended, so a viewer that reacts to the event by
// asking for the state finds the restart there.
void LiveView::Restarted(int64_t frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++restarts_;
        restartedOnce_ = true;
        lastRestart_ = Clock::now();
    }
    AppendEvent(nlohmann::json{{"type", "restart"}, {"frame", frame}}.dump(), "restart");
}

// The object count drops to 0, while the totals stay. State and Health answer "gone" until
// Attached is called.
void LiveView::Gone() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        objectsNow_ = 0;
    }
    AppendEvent(nlohmann::json{{"type", "gone"}}.dump(), "gone");
}

// Clearing lastFrame_ makes State and Health measure from started_ again; otherwise the old
// segment's last frame could make the new one look stalled at once. The totals carry on.
void LiveView::Attached(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = false;
    lastFrame_.reset();
    started_ = now;  // the health time-out counts afresh for the new segment
}

// The order of the tests decides which state wins. With a time-out of 10 s and no frame yet, the
// answer is "waiting" up to 10 s and "stalled" after that, and a stall hides a recent restart.
std::string LiveView::State(Clock::time_point now) const {
    if (gone_) {
        return "gone";
    }
    const Clock::time_point last = lastFrame_ ? *lastFrame_ : started_;
    if (Seconds(now - last) > settings_.healthTimeoutSeconds) {
        return "stalled";
    }
    if (!lastFrame_) {
        return "waiting";
    }
    if (restartedOnce_ && now - lastRestart_ < kRestartedSpan) {
        return "restarted";
    }
    return "running";
}

// Takes the lock itself, unlike State, and uses the same limit as "stalled" there. With a limit of
// 10 s, an age of exactly 10 s is still 200, and 12.34 s gives 503 with "12.3 s" in the reason.
std::pair<int, std::string> LiveView::Health(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) {
        return {503, "segment gone\n"};
    }
    // Until the first frame, the watch's start counts as the last hand-back:
    // a watch started beside upflowd is not unhealthy for its first seconds.
    const Clock::time_point last = lastFrame_ ? *lastFrame_ : started_;
    const double age = Seconds(now - last);
    if (age > settings_.healthTimeoutSeconds) {
        return {503, fmt::format("no frame handed back for {:.1f} s\n", age)};
    }
    return {200, "ok\n"};
}

double LiveView::FramesPerSecond(Clock::time_point now) const {
    const int64_t size = int64_t(recentFrames_.size());
    // After 40 frames, 32 times are kept: the newest is in slot 39 % 32 = 7 and the oldest in slot
    // 8 % 32 = 8.
    const int64_t kept = std::min<int64_t>(recentCount_, size);
    if (kept < 2) {
        return 0.0;
    }
    const Clock::time_point newest = recentFrames_[size_t((recentCount_ - 1) % size)];
    const Clock::time_point oldest = recentFrames_[size_t((recentCount_ - kept) % size)];
    // A rate that stopped is no rate: a frame overdue by more than the span
    // of the recent ones counts the rate down to 0.
    const double span = Seconds(newest - oldest);
    // 32 times enclose 31 intervals, so a span of 1.24 s gives 31 / 1.24 = 25 frames a second. The
    // rate becomes 0 once 1.24 s pass without a frame. A span of 0 also gives 0, which avoids the
    // division.
    return span > 0 && Seconds(now - newest) < span ? double(kept - 1) / span : 0.0;
}

// One lock covers the whole page, so the values under mutex_ belong to the same moment. The served
// pictures and open streams are read outside that guard and may be slightly newer.
std::string LiveView::MetricsPage(Clock::time_point now) const {
    tools::MetricsText m;
    std::lock_guard<std::mutex> lock(mutex_);
    const double fps = FramesPerSecond(now);
    m.Counter("upflow_frames_processed_total", "Frames upflowd handed back since the watch started",
              double(framesProcessed_));
    m.Gauge("upflow_frames_per_second", "Frames handed back per second, over the last 32 frames", fps);
    m.Gauge("upflow_objects_published", "Objects upflowd publishes now", double(objectsNow_));
    m.Family("upflow_events_total", "counter", "Events seen, by type",
             {{{{"type", "appear"}}, double(appears_)},
              {{{"type", "leave"}}, double(leaves_)},
              {{{"type", "missed"}}, double(missedEvents_)},
              {{{"type", "restart"}}, double(restartEvents_)},
              {{{"type", "gone"}}, double(goneEvents_)}});
    m.Counter("upflow_lists_missed_total", "Frames whose published lists were replaced before they were read",
              double(listsMissed_));
    m.Counter("upflow_restarts_total", "Restarts of upflowd seen", double(restarts_));
    // Before the first frame the age counts from the start of the watch or the last Attached, as
    // it does in Health.
    m.Gauge("upflow_last_frame_age_seconds", "Seconds since upflowd last handed a frame back",
            lastFrame_ ? Seconds(now - *lastFrame_) : Seconds(now - started_));
    m.Gauge("upflow_segment_present", "1 while the segment is there, 0 once it was removed", gone_ ? 0.0 : 1.0);
    m.Counter("upflow_watch_pictures_shown_total", "Frames copied whole for the pictures", double(picturesShown_));
    m.Counter("upflow_watch_pictures_dropped_total",
              "Frames wanted for a picture but refilled by the capture side during the copy",
              double(picturesDropped_));
    m.Counter("upflow_watch_pictures_served_total", "JPEG pictures sent to viewers",
              double(picturesServed_.load(std::memory_order_relaxed)));
    m.Gauge("upflow_watch_streams_open", "Open MJPEG and event streams", double(server_.openStreams()));
    return m.text();
}

// State and FramesPerSecond rely on the lock taken here and must not take it themselves, since
// std::mutex cannot be locked twice by one thread.
std::string LiveView::ViewJson(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nlohmann::json{{"state", State(now)},
                          {"fps", FramesPerSecond(now)},
                          {"frames", framesProcessed_},
                          {"objects", objectsNow_},
                          {"restarts", restarts_},
                          {"missed", listsMissed_},
                          {"pictureFps", settings_.http.fps}}
        .dump();
}

std::shared_ptr<const ShownFrame> LiveView::PictureForRequest() {
    // Noted before the wait, because WantsPicture is false while nobody watches and no picture
    // would then be copied to end it.
    NoteInterest();
    std::shared_ptr<const ShownFrame> shown = pictures_.Latest();
    if (!shown) {
        uint64_t seen = 0;
        // Null if no picture comes within kPictureWait; the routes turn that into 503.
        shown = pictures_.WaitNewer(seen, kPictureWait);
    }
    return shown;
}

// The handlers run on the server's threads, so they reach shared state only through the two
// channels, atomics or methods that take the lock. They capture this, which ties them to the
// LiveView's lifetime.
void LiveView::AddRoutes() {
    server_.ServeAssets(kLiveViewAssets);

    server_.Get("/frame.jpg", [this](const httplib::Request&, httplib::Response& response) {
        // Holding the shared_ptr keeps the JPEG alive even if a newer picture is published before
        // the answer is filled.
        const std::shared_ptr<const ShownFrame> shown = PictureForRequest();
        if (!shown) {
            response.status = 503;
            response.set_content("no picture yet: no frame has been handed back\n", "text/plain");
            return;
        }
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
        // The boxes are part of this picture, so it needs no overlay header.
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
        // Ties the viewer count and the stream place to one object, so both are given back however
        // the stream ends. It is shared because the provider must be copyable, and a copied Viewer
        // would count down more often than up.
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
        // httplib calls this again and again until it returns false; each call sends at most one
        // picture.
        response.set_content_provider(MjpegContentType(), [this, viewer](size_t, httplib::DataSink& sink) {
            if (server_.stopping()) {
                return false;
            }
            const std::shared_ptr<const ShownFrame> shown = pictures_.WaitNewer(viewer->seen, kStreamWake);
            if (!shown) {
                // No new picture within 250 ms is no error: returning true without writing keeps
                // the stream open.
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
        };
        auto listener = std::make_shared<Listener>(Listener{std::move(place)});
        // A new listener starts at the newest event and gets only what follows.
        listener->cursor = events_.last();
        // A reconnecting EventSource names the last event it had; it gets what
        // followed, as far as the ring still holds it.
        const std::string lastId = request.get_header_value("Last-Event-ID");
        // At most 19 digits are accepted, which always fit in 64 bits, so stoull can neither
        // overflow nor meet a character that makes it throw.
        if (!lastId.empty() && lastId.size() < 20 && lastId.find_first_not_of("0123456789") == std::string::npos) {
            // An id ahead of the ring, say 500 when the last event is 120, is cut to 120, so the
            // listener need not wait for event 501.
            listener->cursor = std::min<uint64_t>(std::stoull(lastId), listener->cursor);
        }
        response.set_content_provider("text/event-stream", [this, listener](size_t, httplib::DataSink& sink) {
            if (server_.stopping()) {
                return false;
            }
            std::vector<std::string> lines;
            uint64_t skipped = 0;
            const uint64_t before = listener->cursor;
            events_.WaitSince(listener->cursor, lines, skipped, kStreamWake);
            std::string out;
            // The ids must follow the ring's numbering, as a reconnecting viewer sends them back.
            // With the cursor at 100 and 5 events skipped, the first line gets id 106.
            uint64_t id = before + skipped;
            for (const std::string& line : lines) {
                out += SseMessage(++id, line);
            }
            const Clock::time_point now = Clock::now();
            // A line that starts with a colon is a comment in an event stream, so the page sees no
            // event. Sending it makes a closed connection show up as a failed write, which ends
            // the stream and frees its place.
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
        response.set_content(MetricsPage(Clock::now()), tools::MetricsText::kContentType);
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

}  // namespace upflow::tools
