/*
 * Turns the objects published for each frame into appearances and departures, and sends these to
 * the JSON Lines, the pictures and MQTT. Start() comes first, then Frame() or its separate steps
 * for each frame, then LetGo() and End(), or EndWithError() after a failure. All steps share the
 * identities, which Update() advances and the writers read, and the last frame's number and times,
 * which LetGo() uses. Pictures and MQTT are optional, and a null pointer stands for one that is
 * off.
 */
#include "run/event_outputs.h"

#include <cerrno>

#include "base/tool_error.h"
#include "run/tool_run.h"

namespace upflow::tools {

EventOutputConfig ResolveEventOutputs(const std::string& tool, const EventOutputOptions& options) {
    EventOutputConfig config;
    config.eventsOnly = options.eventsOnly;
    config.snapshotFolder = options.snapshots;
    config.snapshotFormat = ParseSnapshotFormat(options.snapshotFormat);
    // True under the condition by which WritePictures() publishes pictures: a snapshot folder and
    // JPEG. The format therefore has to be parsed before this call.
    config.mqtt = ResolveMqttOptions(options.mqtt, tool,
                                     !options.snapshots.empty() && config.snapshotFormat == SnapshotFormat::kJpeg);
    config.cameraId = ResolveCameraId(options.mqtt);
    return config;
}

EventOutputs::EventOutputs(const std::string& tool, std::ostream& out, const EventOutputConfig& config)
    : cameraId_(config.cameraId), writer_(out, config.eventsOnly), identities_(config.cameraId) {
    if (!config.snapshotFolder.empty()) {
        snapshots_ = std::make_unique<SnapshotWriter>(config.snapshotFolder, config.snapshotFormat);
    }
    if (config.mqtt) {
        // A copy, because config is const and the run's two hooks are added here: one to ask about
        // an interruption, one to call on failure.
        MqttConfig mqtt = *config.mqtt;
        mqtt.interrupted = Interrupted;
        mqtt.failed = RequestStop;
        publisher_ = OpenMqttPublisher(mqtt, tool);
    }
}

void EventOutputs::Start(const RunDescription& run) {
    // Cleared before writing, so that a value left by an earlier call is not still there when
    // CheckStandardOutput() runs. The other checked writes do the same.
    errno = 0;
    writer_.Start(run);
    if (publisher_) {
        try {
            for (const std::string& notice : publisher_->TakeNotices()) {
                writer_.Notice(notice);  // a warning at the start (plain MQTT across the network)
            }
        } catch (const ToolError&) {
            // A failure comes again with the first frame, after the start line.
        }
    }
    CheckStandardOutput();
}

void EventOutputs::CheckConnections() {
    if (!publisher_) {
        return;
    }
    errno = 0;
    for (const std::string& notice : publisher_->TakeNotices()) {
        writer_.Notice(notice);
    }
    CheckStandardOutput();
}

ObjectChanges EventOutputs::Update(const ResultBlock& published, int64_t frame, double time, double unixTime) {
    // Kept even for a frame without objects. lastTime_ serves the JSON Lines and lastUnixTime_
    // serves MQTT when LetGo() dates the departures.
    lastFrame_ = frame;
    lastTime_ = time;
    lastUnixTime_ = unixTime;
    return identities_.Update(published, frame, time, unixTime);
}

ObjectChanges EventOutputs::Frame(const ResultBlock& published, const OutputFrame& frame) {
    ObjectChanges changes = Update(published, frame.index, frame.time, frame.unixTime);
    // Replaced before anything is written, so the JSON Lines and MQTT give the same reason.
    if (!frame.leaveReason.empty()) {
        for (TrackedObject& o : changes.left) {
            o.leaveReason = frame.leaveReason;
        }
    }
    if (WantsPicture(changes)) {
        // Both an unset function and a null result mean no pixels; the appear events then go out
        // without a new picture.
        if (const uint8_t* pixels = frame.pixels ? frame.pixels() : nullptr) {
            WritePictures(changes, pixels, frame.index, frame.zones);
        }
    }
    // Must follow WritePictures(), which puts the picture's path into the changes that are written
    // and published here.
    WriteFrame(frame.index, frame.time, frame.clock, changes);
    Publish(frame.index, frame.unixTime, changes);
    return changes;
}

bool EventOutputs::WantsPicture(const ObjectChanges& changes) const {
    return snapshots_ != nullptr && !changes.appeared.empty();
}

void EventOutputs::WritePictures(ObjectChanges& changes, const uint8_t* frame, int64_t index,
                                 std::span<const ExclusionZone> zones) {
    if (snapshots_ == nullptr) {
        return;
    }
    for (TrackedObject& o : changes.appeared) {
        o.snapshot = snapshots_->Write(frame, index, o, zones);
        if (publisher_ && snapshots_->format() == SnapshotFormat::kJpeg) {
            // picture() is not told which object is meant, so it has to be read before the next
            // Write() in this loop.
            publisher_->Snapshot(o, snapshots_->picture());
        }
    }
}

void EventOutputs::WriteFrame(int64_t frame, double time, int64_t clock, const ObjectChanges& changes) {
    errno = 0;
    // current() is whatever the last Update() left, so a caller taking the steps one by one must
    // have updated for this same frame.
    writer_.Frame(frame, time, clock, changes, identities_.current());
    CheckStandardOutput();
}

void EventOutputs::Publish(int64_t frame, double unixTime, const ObjectChanges& changes) {
    if (!publisher_) {
        return;
    }
    publisher_->Frame(frame, unixTime, changes, identities_.current().size());
    // Taken after the frame's events, so these lines follow the frame's own. They are not checked
    // here; the next checked write covers them.
    for (const std::string& notice : publisher_->TakeNotices()) {
        writer_.Notice(notice);
    }
}

void EventOutputs::LetGo(const char* reason, std::optional<Noticed> noticed) {
    // With nothing held there is nothing to write. The objects are not forgotten afterwards, so a
    // second call would let them go again unless ForgetObjects() or an Update() without them came
    // between.
    if (identities_.current().empty()) {
        return;
    }
    errno = 0;
    writer_.Shutdown(lastFrame_, lastTime_, identities_.current(), reason,
                     noticed ? std::optional<double>(noticed->time) : std::nullopt);
    CheckStandardOutput();
    if (publisher_) {
        publisher_->Shutdown(lastFrame_, lastUnixTime_, identities_.current(), reason,
                             noticed ? std::optional<double>(noticed->unixTime) : std::nullopt);
    }
}

void EventOutputs::Status(const StatusEvent& status) {
    errno = 0;
    writer_.Status(status);
    CheckStandardOutput();
    if (publisher_) {
        publisher_->Status(status.state);
    }
}

void EventOutputs::End(int64_t frames, bool interrupted, std::optional<int64_t> missed,
                       std::optional<int64_t> expectedFrames) {
    // MQTT is finished first: events it could not deliver fail the run, and
    // the one end line says so.
    std::optional<ToolError> failure;
    if (publisher_) {
        try {
            // A failure is held back, because the end line must still be written and carry its
            // text.
            publisher_->Finish();
        } catch (const ToolError& e) {
            failure = e;
        }
        // A try of its own, so that the notices are still fetched after Finish() has thrown.
        try {
            for (const std::string& notice : publisher_->TakeNotices()) {
                writer_.Notice(notice);  // what happened while it finished (a reconnect)
            }
        } catch (const ToolError&) {
            // Already the failure above.
        }
    }
    // Set before the line is written: should the check below throw, EndWithError() will not write
    // a second end line.
    ended_ = true;
    errno = 0;
    writer_.End(frames, identities_.appearedCount(), interrupted, missed, expectedFrames,
                failure ? std::optional<std::string>(failure->what()) : std::nullopt);
    CheckStandardOutput();
    if (failure) {
        // Thrown last, so the caller sees the failure only after the end line has been written and
        // checked.
        throw *failure;
    }
}

void EventOutputs::EndWithError(int64_t frames, const std::string& error) {
    // This is the path after End() threw an MQTT failure: its line already holds the error.
    if (ended_) {
        return;
    }
    ended_ = true;
    errno = 0;
    writer_.End(frames, identities_.appearedCount(), false, std::nullopt, std::nullopt, error);
    CheckStandardOutput();
}

}  // namespace upflow::tools
