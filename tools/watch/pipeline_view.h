// What upflow-watch's loop tells whoever views the pipeline beside the
// JSON Lines: the live view of --http (watch/live_view.h). A build without
// the web layer links watch/live_view_unavailable.cpp instead, whose
// OpenLiveView() refuses --http, as a build without libmosquitto refuses
// --mqtt; the loop is the same in every build.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/object_identities.h"
#include "output/result_log.h"
#include "watch/pipeline_state.h"
#include "web/http_options.h"

namespace upflow::tools {

class EventHistory;

class PipelineView {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~PipelineView() = default;

    // Starts serving; throws ToolError when the address cannot be bound.
    virtual void Start() = 0;
    virtual std::string url() const = 0;

    // Whether a copy of the frame just handed back is wanted: somebody looks at
    // pictures and the last one was shown at least 1/--http-fps ago.
    virtual bool WantsPicture(Clock::time_point now) const = 0;
    // The frame copied whole, the published objects and enabled zones with it.
    virtual void ShowPicture(int64_t frame, const uint8_t* grey, const std::vector<TrackedObject>& objects,
                             std::span<const ExclusionZone> zones, Clock::time_point now) = 0;
    // A wanted copy could not be had whole (the capture side refilled the slot).
    virtual void PictureDropped() = 0;

    // Every observed frame, with the events it brought.
    virtual void Frame(int64_t frame, double time, int64_t finishedFrames, const ObjectChanges& changes,
                       const std::vector<TrackedObject>& current, Clock::time_point now) = 0;
    virtual void Missed(int64_t firstFrame, int64_t count) = 0;
    virtual void Restarted(int64_t frame) = 0;
    // The objects held when the pipeline stopped leave, as the JSON Lines
    // say (JsonLinesWriter::Shutdown()).
    virtual void LetGo(int64_t frame, double time, const std::vector<TrackedObject>& objects, const char* reason,
                       double noticed) = 0;
    // The pipeline's state changed to `state` (`line`: its status line), at
    // `since`; `why` says in words what showed it.
    virtual void Status(const StatusEvent& line, PipelineState state, Clock::time_point since, std::string why) = 0;
    // upflowd's progress word, as last read.
    virtual void Progress(uint32_t word) = 0;
    // Serves `history` (--history-db) as /api/history and its pictures as
    // /history/EVENTID.jpg, with the pages that review and delete it; the
    // event stream then resumes from it. Before Start().
    virtual void ServeHistory(EventHistory* /*history*/) {}
};

// The live view that `http` asks for (nullptr without --http), checked and
// not yet started; `version` is the program's. Throws ToolError for bad
// options, and for --http in a build without the web layer.
std::unique_ptr<PipelineView> OpenLiveView(const HttpOptions& http, const std::string& version);

}  // namespace upflow::tools
