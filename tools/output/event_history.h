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
// events go on everywhere else; it tries again with the next event. On a
// full file system it first removes the oldest events and tries once more.
//
// With MQTT it is also the publisher's outbox (EventOutbox): every event
// message is kept in the transaction of the event it tells of, and goes once
// the broker has acknowledged it; acknowledgements are written down with
// the next event, or on their own after 10 s or 256 of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

#include "output/event_publisher.h"
#include "output/object_identities.h"

struct sqlite3;
struct sqlite3_stmt;

namespace upflow::tools {

// The schema version this program writes (PRAGMA user_version). A file of
// an older version is brought up to it when opened; a newer one is refused.
inline constexpr int kHistorySchemaVersion = 3;

// False in a build that found no SQLite for its target; opening a store then
// throws a ToolError that says so.
bool EventHistoryBuiltIn();

struct HistorySettings {
    std::string path;
    double keepDays = 0.0;      // 0: no limit by age
    double maxMegabytes = 0.0;  // 0: no limit by size
    // Where the --snapshots pictures of removed events are (empty: none).
    std::string snapshotFolder;
    // The live view serves the pictures: a `new` message kept with a stored
    // thumbnail names it, "picture":"history/EVENTID.jpg".
    bool pictureUrls = false;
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

class EventHistory final : public EventOutbox {
public:
    // Opens or creates the file and brings its schema up to date. Throws
    // ToolError for a build without SQLite, a file that is not an event
    // history, or one written by a newer program; a file that cannot be
    // written now (read-only, a full disk) is reported and tried again later.
    explicit EventHistory(HistorySettings settings);
    ~EventHistory() override;
    EventHistory(const EventHistory&) = delete;
    EventHistory& operator=(const EventHistory&) = delete;

    // `object` appeared at `unixTime`; `thumbnail` is its JPEG, or empty.
    // Retention follows in the same transaction. Never throws.
    void Appeared(const TrackedObject& object, double unixTime, std::span<const uint8_t> thumbnail);
    // `object` left at `frame`, `unixTime` (`reason`: empty when simply gone).
    // An event whose appearance was never stored (the file was full then)
    // is stored now, without a picture. Never throws.
    void Left(const TrackedObject& object, int64_t frame, double unixTime, const std::string& reason);
    // Keeps the messages put that no event's write took (a `new` whose
    // appearance is not stored, say), in a transaction of their own.
    void KeepMessages();

    // EventOutbox, for the MQTT publisher.
    void Put(const std::string& eventId, std::string payload) override;
    std::vector<std::string> TakeUnkept() override;
    std::vector<Message> After(int64_t sequence, int limit) override;
    void Delivered(int64_t sequence) override;
    void Settle(bool now) override;
    int64_t TakeDropped() override;
    void OnKept(std::function<void()> hook) override;
    // Kept messages not yet acknowledged, and those retention removed
    // unsent since the start.
    int64_t messagesWaiting() const override;
    int64_t messagesDropped() const;

    // The JSON lines of the changes of condition since the last call; each
    // was on standard error at once.
    std::vector<std::string> TakeNotices();
    HistoryCondition condition() const;
    // What made the condition other than ok, in words; empty when ok.
    std::string conditionDetail() const;
    int64_t writeFailures() const;
    // The file and its write-ahead log on the storage, in bytes.
    int64_t fileBytes() const;

    // Newest first: events that started in [since, until), at most `limit`
    // (1..1000), from before `before` (a sequence, for the next page).
    // Safe from any thread. Throws ToolError when the file cannot be read.
    std::vector<HistoryEvent> List(std::optional<double> since, std::optional<double> until, int limit,
                                   std::optional<int64_t> before = std::nullopt) const;
    // The thumbnail of `eventId`; nullopt when there is none. Any thread.
    std::optional<std::vector<uint8_t>> Thumbnail(const std::string& eventId) const;

private:
    struct Staged {
        std::string eventId;
        std::string payload;
    };
    bool Open();
    // The --snapshots pictures of the events removed.
    std::vector<std::string> Retain(double now);
    // Inside a transaction: removes the events `select` names (sequence,
    // snapshot; ?1 a time before which, ?2 a number of rows), with their
    // pictures and waiting messages; the number removed.
    size_t Remove(const char* select, double before, int64_t limit, std::vector<std::string>& pictures);
    // Inside a transaction: the messages delivered go; how many there were.
    int64_t RemoveDelivered(const std::vector<int64_t>& sequences);
    // Free bytes on the file system of the file; -1 when unknown.
    int64_t FreeBytes() const;
    // After a full file system: the oldest events go; false when none could.
    bool MakeRoom(std::vector<std::string>& removedPictures);
    // A write of the frame loop: `body` in a transaction, with the messages
    // put up to `eventId`'s last (all with an empty one); on a full file
    // system the oldest events go and it is tried once more. False (reported)
    // when it failed; the messages then wait in memory.
    template <typename Body>
    bool Write(const std::string& eventId, const std::string& what, Body&& body);
    // Inside Write(): keeps the first `count` messages put.
    void KeepStaged(size_t count, const std::string& pictured);
    void OpenReader() const;
    void Failed(int code, const std::string& what);
    void Succeeded();
    // `stored`: the event was stored all the same (by making room).
    void Report(HistoryCondition condition, const std::string& detail, bool stored = false);

    HistorySettings settings_;
    // The writing connection, used by the frame loop and (for the
    // acknowledgements and the outbox's reads) the network thread.
    mutable std::mutex writerMutex_;
    sqlite3* writer_ = nullptr;
    std::vector<Staged> staged_;       // put, not yet kept (frame loop only)
    int64_t nextMessage_ = 1;          // the outbox's next sequence
    std::mutex outboxMutex_;           // guards what follows
    std::vector<std::string> unkept_;
    std::vector<int64_t> delivered_;   // acknowledged, not yet written down
    std::chrono::steady_clock::time_point firstDelivered_{};
    std::function<void()> keptHook_;
    // Of the write under way (writerMutex_ held).
    int64_t removedMessages_ = 0;
    int64_t removedUnsent_ = 0;
    int64_t handedOut_ = 0;  // the last message After() gave the publisher
    bool madeRoom_ = false;
    bool lowSpace_ = false;  // the last appearance found its file system short of space
    std::string lowSpaceDetail_;
    size_t roomEvents_ = 0;
    mutable sqlite3* reader_ = nullptr;
    mutable std::mutex readerMutex_;
    mutable std::mutex stateMutex_;  // guards what follows
    HistoryCondition condition_ = HistoryCondition::kOk;
    std::string conditionDetail_;
    int64_t writeFailures_ = 0;
    int64_t waiting_ = 0;        // messages in the outbox
    int64_t dropped_ = 0;        // removed unsent, not yet taken
    int64_t droppedTotal_ = 0;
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
