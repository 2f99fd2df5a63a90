// upflow-watch --history-db: every appearance kept on the camera in an SQLite
// file, with a small picture of it, for "what happened last night".
//
// One row per event (an appearance, named by its eventId): written when the
// object appears, with its thumbnail, and completed when it leaves. Each is
// one transaction; nothing is written for a frame without an event. The file
// is in WAL mode, so a page reading the history never holds up the writer.
//
// Retention runs with every appearance: rows older than the age limit go,
// then the oldest go until the file's used pages fit the size limit; their
// thumbnails go with them, and so do their --snapshots pictures.
//
// A store that cannot write (a full file system, a read-only file or
// folder, an I/O error) says so once per change of its condition, on
// standard error and as a JSON line {"type":"history","state":..}, and the
// events go on everywhere else; it tries again with the next event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/object_identities.h"

struct sqlite3;
struct sqlite3_stmt;

namespace upflow::tools {

// The schema version this program writes (PRAGMA user_version). A file of
// an older version is brought up to it when opened; a newer one is refused.
inline constexpr int kHistorySchemaVersion = 2;

// False in a build that found no SQLite for its target; opening a store then
// throws a ToolError that says so.
bool EventHistoryBuiltIn();

struct HistorySettings {
    std::string path;
    double keepDays = 0.0;      // 0: no limit by age
    double maxMegabytes = 0.0;  // 0: no limit by size
    // Where the --snapshots pictures of removed events are (empty: none).
    std::string snapshotFolder;
};

// One stored event as the history lists it.
struct HistoryEvent {
    int64_t sequence = 0;  // the order of writing, for paging and resending
    std::string eventId;
    int64_t id = 0;
    ObjectRect box{};  // where it appeared: the box in its thumbnail
    double start = 0.0;              // seconds since 1970
    std::optional<double> end;       // not yet: still in the scene
    int64_t firstFrame = 0;
    std::optional<int64_t> frames;   // frames it was published for, once it left
    std::string reason;              // why it left, when not simply gone ("gap", "shutdown", "idle", ...)
    bool thumbnail = false;
};

// The condition of the store, as the JSON line and /metrics tell it.
enum class HistoryCondition { kOk, kFull, kReadOnly, kFailed };
const char* HistoryConditionName(HistoryCondition condition);

class EventHistory {
public:
    // Opens or creates the file and brings its schema up to date. Throws
    // ToolError for a build without SQLite, a file that is not an event
    // history, or one written by a newer program; a file that cannot be
    // written now (read-only, a full disk) is reported and tried again later.
    explicit EventHistory(HistorySettings settings);
    ~EventHistory();
    EventHistory(const EventHistory&) = delete;
    EventHistory& operator=(const EventHistory&) = delete;

    // `object` appeared at `unixTime`; `thumbnail` is its JPEG, or empty.
    // Retention follows in the same transaction. Never throws.
    void Appeared(const TrackedObject& object, double unixTime, std::span<const uint8_t> thumbnail);
    // `object` left at `frame`, `unixTime` (`reason`: empty when simply gone).
    // An event whose appearance was never stored (the file was full then)
    // is stored now, without a picture. Never throws.
    void Left(const TrackedObject& object, int64_t frame, double unixTime, const std::string& reason);

    // The JSON lines of the changes of condition since the last call; each
    // was on standard error at once.
    std::vector<std::string> TakeNotices();
    HistoryCondition condition() const;
    int64_t writeFailures() const;

    // Newest first: events that started in [since, until), at most `limit`
    // (1..1000), from before `before` (a sequence, for the next page).
    // Safe from any thread. Throws ToolError when the file cannot be read.
    std::vector<HistoryEvent> List(std::optional<double> since, std::optional<double> until, int limit,
                                   std::optional<int64_t> before = std::nullopt) const;
    // The thumbnail of `eventId`; nullopt when there is none. Any thread.
    std::optional<std::vector<uint8_t>> Thumbnail(const std::string& eventId) const;

private:
    bool Open();
    // The --snapshots pictures of the events removed.
    std::vector<std::string> Retain(double now);
    void OpenReader() const;
    void Failed(int code, const std::string& what);
    void Succeeded();
    void Report(HistoryCondition condition, const std::string& detail);

    HistorySettings settings_;
    sqlite3* writer_ = nullptr;
    mutable sqlite3* reader_ = nullptr;
    mutable std::mutex readerMutex_;
    mutable std::mutex stateMutex_;  // guards what follows
    HistoryCondition condition_ = HistoryCondition::kOk;
    int64_t writeFailures_ = 0;
    std::vector<std::string> notices_;

    // ---- Review: what the history pages read and delete ----
public:
    // Events that started in [since, until). Any thread.
    int64_t Count(std::optional<double> since, std::optional<double> until) const;
    // Oldest first: events that started or ended after `after` (and began
    // at most a day before it), at most `limit` (1..1000); for a stream of
    // events that resumes where its viewer left off. Any thread.
    std::vector<HistoryEvent> ChangedAfter(double after, int limit) const;
    // Removes the event `eventId` (its row, its thumbnail and its
    // --snapshots picture), or every event that started in [since, until).
    // Events still in the scene stay: their leave would store them again.
    // Returns the number removed; throws ToolError when the file cannot be
    // written. Any thread: it writes through a connection of its own, in
    // short transactions that the watch's writes wait for at most briefly.
    int64_t Delete(const std::string& eventId);
    int64_t Delete(std::optional<double> since, std::optional<double> until);

private:
    int64_t DeleteWhere(const char* where, const std::function<void(sqlite3_stmt*)>& bind);
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Closer> editor_;
    std::mutex editorMutex_;
};

// The thumbnail of `object`'s appearance: the frame with its box drawn, at
// half size, as a JPEG of a few kilobytes. Throws ToolError in a build
// without JPEG.
std::vector<uint8_t> HistoryThumbnail(const uint8_t* grey, int64_t frame, const TrackedObject& object,
                                      std::span<const ExclusionZone> zones);

// Events as the JSON array /api/history answers with; each event's
// "picture" is its URL relative to the page, null when it has none.
std::string HistoryEventsJson(const std::vector<HistoryEvent>& events);

}  // namespace upflow::tools
