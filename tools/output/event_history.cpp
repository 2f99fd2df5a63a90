#include "output/event_history.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "base/tool_error.h"
#include "output/annotation.h"
#include "output/jpeg_encoding.h"
#include "output/snapshots.h"

namespace upflow::tools {
namespace {

// The schema's steps, in the order files went through them: a file at
// version N takes steps N+1.. when opened, each in one transaction with its
// new version number, so a file is always at exactly one version.
//  1: the events, indexed by start for time ranges.
//  2: thumbnails in a table of their own, so that listing never reads a
//     picture's pages, and the path of each event's --snapshots picture.
//  3: the outbox: MQTT messages the broker has not acknowledged yet, in the
//     order of sending, each with the event (its sequence) it tells of, so
//     that retention takes them with it. No index on the event: the outbox
//     is mostly empty, retention looks through it once per batch removed,
//     and an index would cost a page written with every message.
constexpr const char* kSchemaSteps[kHistorySchemaVersion] = {
    "CREATE TABLE events(sequence INTEGER PRIMARY KEY, event_id TEXT NOT NULL UNIQUE,"
    " object_id INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, w INTEGER NOT NULL,"
    " h INTEGER NOT NULL, start REAL NOT NULL, end REAL, first_frame INTEGER NOT NULL, frames INTEGER,"
    " reason TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX events_start ON events(start);",
    "CREATE TABLE thumbnails(sequence INTEGER PRIMARY KEY, jpeg BLOB NOT NULL);"
    "ALTER TABLE events ADD COLUMN snapshot TEXT NOT NULL DEFAULT '';",
    "CREATE TABLE outbox(sequence INTEGER PRIMARY KEY, event INTEGER, message TEXT NOT NULL);",
};

// Pages of 1 KB for new files: most transactions change a few rows, and
// each page they touch is written whole to the log and again at the
// checkpoint; against 4 KB pages this more than halves the bytes written
// per event (docs/history.md). The write-ahead log is checkpointed into the
// file every 256 pages (256 KB) and cut back to that after: what the store
// holds on the storage beside the database itself stays about that, and a
// log that small is folded in before the file system is full.
constexpr int kPageSize = 1024;
constexpr int kCheckpointPages = 256;
// Each connection's page cache, in KiB. SQLite's default of 2 MB per
// connection would be most of the watch's memory on a camera; the writer's
// work per event touches a few dozen pages, a page of the history a few
// hundred at most, and the file system's cache sits below.
constexpr int kCacheKibibytes = 256;

void LimitCache(sqlite3* db) {
    // A hint: a connection that refuses it still works.
    sqlite3_exec(db, fmt::format("PRAGMA cache_size = -{}", kCacheKibibytes).c_str(), nullptr, nullptr, nullptr);
}
constexpr int64_t kLogBytes = 256 << 10;
// Below this much free space on its file system the store makes room
// before it is full: each appearance removes the oldest kRemovalBatch
// events, so that the log always has room to work in.
constexpr int64_t kLowSpace = 2 * kLogBytes;
// Free pages of its own the file keeps then for the next event: its row,
// its index entries and its thumbnail.
constexpr int64_t kSparePages = 6;
// Rows removed at a time while the file is over its size, and to make room
// on a full file system.
constexpr int kRemovalBatch = 16;
// Acknowledgements are written down with the next event's transaction, or
// on their own when this many have gathered or this long after the first:
// a restart after a kill sends again at most those, each as it was.
constexpr size_t kSettleCount = 256;
constexpr auto kSettleInterval = std::chrono::seconds(10);
// Half the frame, and a quality that keeps the box and its label legible:
// about 5 KB a picture.
constexpr int kThumbnailWidth = kFrameWidth / 2;
constexpr int kThumbnailHeight = kFrameHeight / 2;
constexpr int kThumbnailQuality = 75;

// A prepared statement, finalised when it goes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            code_ = sqlite3_extended_errcode(db);
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return statement_; }
    int code() const { return code_; }
    Statement& Bind(int index, int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    Statement& Bind(int index, double value) {
        sqlite3_bind_double(statement_, index, value);
        return *this;
    }
    Statement& Bind(int index, const std::string& value) {
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, std::span<const uint8_t> value) {
        sqlite3_bind_blob(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        if (statement_ == nullptr) {
            return code_;
        }
        const int status = sqlite3_step(statement_);
        if (status != SQLITE_ROW && status != SQLITE_DONE) {
            code_ = sqlite3_extended_errcode(db_);
        }
        return status;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    int code_ = SQLITE_ERROR;
};

// Thrown inside a write: the code and what was being done.
struct WriteError {
    int code;
    std::string what;
};

void Run(sqlite3* db, const char* sql, const char* what) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db);
        std::string text = message ? message : sqlite3_errstr(code);
        sqlite3_free(message);
        throw WriteError{code, fmt::format("{}: {}", what, text)};
    }
}

void Done(Statement& statement, const char* what) {
    if (statement.Step() != SQLITE_DONE) {
        throw WriteError{statement.code(), fmt::format("{}: {}", what, sqlite3_errstr(statement.code()))};
    }
}

int64_t PragmaNumber(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    if (statement.Step() != SQLITE_ROW) {
        throw WriteError{statement.code(), fmt::format("{}: {}", sql, sqlite3_errstr(statement.code()))};
    }
    return sqlite3_column_int64(statement.get(), 0);
}

// One transaction: committed when `body` returns, rolled back when it throws.
template <typename Body>
void Transaction(sqlite3* db, Body&& body) {
    Run(db, "BEGIN IMMEDIATE", "begin");
    try {
        body();
        Run(db, "COMMIT", "commit");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

HistoryCondition ConditionOf(int code) {
    switch (code & 0xFF) {
        case SQLITE_FULL:
            return HistoryCondition::kFull;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
            return HistoryCondition::kReadOnly;
        default:
            return HistoryCondition::kFailed;
    }
}

HistoryEvent ReadEvent(sqlite3_stmt* row) {
    HistoryEvent e;
    e.sequence = sqlite3_column_int64(row, 0);
    e.eventId = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    e.id = sqlite3_column_int64(row, 2);
    e.box.x = static_cast<int32_t>(sqlite3_column_int64(row, 3));
    e.box.y = static_cast<int32_t>(sqlite3_column_int64(row, 4));
    e.box.width = static_cast<int32_t>(sqlite3_column_int64(row, 5));
    e.box.height = static_cast<int32_t>(sqlite3_column_int64(row, 6));
    e.start = sqlite3_column_double(row, 7);
    if (sqlite3_column_type(row, 8) != SQLITE_NULL) {
        e.end = sqlite3_column_double(row, 8);
    }
    e.firstFrame = sqlite3_column_int64(row, 9);
    if (sqlite3_column_type(row, 10) != SQLITE_NULL) {
        e.frames = sqlite3_column_int64(row, 10);
    }
    e.reason = reinterpret_cast<const char*>(sqlite3_column_text(row, 11));
    e.thumbnail = sqlite3_column_int64(row, 12) != 0;
    return e;
}

// Every row of `select` (of the event columns) as events; throws ToolError
// when the file cannot be read.
std::vector<HistoryEvent> ReadEvents(Statement& select) {
    std::vector<HistoryEvent> events;
    int status;
    while ((status = select.Step()) == SQLITE_ROW) {
        events.push_back(ReadEvent(select.get()));
    }
    if (status != SQLITE_DONE) {
        throw ToolError(std::string("the event history cannot be read: ") + sqlite3_errstr(select.code()));
    }
    return events;
}

}  // namespace

bool EventHistoryBuiltIn() { return true; }

const char* HistoryConditionName(HistoryCondition condition) {
    switch (condition) {
        case HistoryCondition::kOk:
            return "ok";
        case HistoryCondition::kFull:
            return "full";
        case HistoryCondition::kReadOnly:
            return "read-only";
        case HistoryCondition::kFailed:
            return "failed";
    }
    return "";
}

EventHistory::EventHistory(HistorySettings settings) : settings_(std::move(settings)) {
    namespace fs = std::filesystem;
    if (!(settings_.keepDays >= 0.0 && settings_.keepDays <= 36500.0)) {
        throw ToolError("--history-keep-days: must lie between 0 (no limit) and 36500", kExitUsage);
    }
    if (!(settings_.maxMegabytes >= 0.0 && settings_.maxMegabytes <= 1e6)) {
        throw ToolError("--history-max-mb: must lie between 0 (no limit) and 1000000", kExitUsage);
    }
    const fs::path folder = fs::absolute(settings_.path).parent_path();
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw ToolError(fmt::format("--history-db: the folder '{}' does not exist", folder.string()));
    }
    if (fs::exists(settings_.path, error) && !fs::is_regular_file(settings_.path, error)) {
        throw ToolError(fmt::format("--history-db: '{}' is not a file", settings_.path));
    }
    Open();
}

EventHistory::~EventHistory() {
    Settle(true);
    sqlite3_close(reader_);
    sqlite3_close(writer_);
}

// Opens the writing connection and brings the schema up to date; false
// (reported) when the file cannot be written now. Throws ToolError for a
// file that is no event history or is newer than this program.
bool EventHistory::Open() {
    sqlite3* db = nullptr;
    int status = sqlite3_open_v2(settings_.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    try {
        if (status != SQLITE_OK) {
            throw WriteError{db ? sqlite3_extended_errcode(db) : status, "open"};
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, 2000);
        LimitCache(db);
        int64_t version = 0;
        try {
            version = PragmaNumber(db, "PRAGMA user_version");
        } catch (const WriteError& e) {
            if ((e.code & 0xFF) == SQLITE_NOTADB || (e.code & 0xFF) == SQLITE_CORRUPT) {
                sqlite3_close(db);
                throw ToolError(fmt::format("--history-db: '{}' is not an event history ({})", settings_.path,
                                            sqlite3_errstr(e.code)));
            }
            throw;
        }
        if (version > kHistorySchemaVersion) {
            sqlite3_close(db);
            throw ToolError(fmt::format("--history-db: '{}' has schema version {}, newer than this program's {}: "
                                        "a newer upflow-watch wrote it",
                                        settings_.path, version, kHistorySchemaVersion));
        }
        if (version == 0 && PragmaNumber(db, "SELECT count(*) FROM sqlite_schema") != 0) {
            sqlite3_close(db);
            throw ToolError(fmt::format("--history-db: '{}' is an SQLite file, but not an event history",
                                        settings_.path));
        }
        if (version == 0) {
            // Before the first table, or it cannot be set: freed pages go
            // back to the file system when retention removes rows.
            Run(db, fmt::format("PRAGMA page_size = {}", kPageSize).c_str(), "page_size");
            Run(db, "PRAGMA auto_vacuum = INCREMENTAL", "auto_vacuum");
        }
        // WAL: one sequential append per transaction and readers beside the
        // writer. NORMAL syncs at checkpoints only: a crash of the program
        // loses nothing, a power cut at most the last transactions, and the
        // file stays whole either way.
        {
            Statement wal(db, "PRAGMA journal_mode = WAL");
            if (wal.Step() != SQLITE_ROW) {
                throw WriteError{wal.code(), "journal_mode"};
            }
        }
        Run(db, "PRAGMA synchronous = NORMAL", "synchronous");
        Run(db, fmt::format("PRAGMA wal_autocheckpoint = {}", kCheckpointPages).c_str(), "wal_autocheckpoint");
        Run(db, fmt::format("PRAGMA journal_size_limit = {}", kLogBytes).c_str(), "journal_size_limit");
        for (int64_t step = version; step < kHistorySchemaVersion; ++step) {
            Transaction(db, [&] {
                Run(db, kSchemaSteps[step], "schema");
                Run(db, fmt::format("PRAGMA user_version = {}", step + 1).c_str(), "user_version");
            });
        }
        // Sequences go on from the last kept message, so that the publisher's
        // place in the outbox stays good across a reopening.
        Statement outbox(db, "SELECT coalesce(max(sequence), 0), count(*) FROM outbox");
        if (outbox.Step() != SQLITE_ROW) {
            throw WriteError{outbox.code(), "outbox"};
        }
        nextMessage_ = std::max<int64_t>(nextMessage_, sqlite3_column_int64(outbox.get(), 0) + 1);
        std::lock_guard state(stateMutex_);
        waiting_ = sqlite3_column_int64(outbox.get(), 1);
    } catch (const WriteError& e) {
        sqlite3_close(db);
        Failed(e.code, fmt::format("cannot open '{}': {}", settings_.path, e.what));
        return false;
    }
    writer_ = db;
    return true;
}

void EventHistory::Appeared(const TrackedObject& object, double unixTime, std::span<const uint8_t> thumbnail) {
    const bool stored = Write(object.eventId, "cannot store event " + object.eventId,
                              [&](std::vector<std::string>& removedPictures, std::string& pictured) {
        Statement insert(writer_,
                         "INSERT OR IGNORE INTO events(event_id, object_id, x, y, w, h, start, first_frame, snapshot)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        insert.Bind(1, object.eventId).Bind(2, object.id).Bind(3, int64_t{object.rect.x})
            .Bind(4, int64_t{object.rect.y}).Bind(5, int64_t{object.rect.width}).Bind(6, int64_t{object.rect.height})
            .Bind(7, unixTime).Bind(8, object.firstFrame).Bind(9, object.snapshot);
        Done(insert, "insert");
        if (!thumbnail.empty() && sqlite3_changes(writer_) == 1) {
            Statement picture(writer_, "INSERT INTO thumbnails(sequence, jpeg) VALUES(?1, ?2)");
            picture.Bind(1, static_cast<int64_t>(sqlite3_last_insert_rowid(writer_))).Bind(2, thumbnail);
            Done(picture, "thumbnail");
            pictured = object.eventId;
        }
        std::vector<std::string> old = Retain(unixTime);
        removedPictures.insert(removedPictures.end(), old.begin(), old.end());
    });
    if (stored && !madeRoom_) {
        Succeeded();
    }
}

void EventHistory::Left(const TrackedObject& object, int64_t frame, double unixTime, const std::string& reason) {
    Write(object.eventId, "cannot store the end of event " + object.eventId,
          [&](std::vector<std::string>&, std::string&) {
        // The appearance first, in case it could not be stored then; a
        // stored one stays as it was.
        Statement insert(writer_,
                         "INSERT OR IGNORE INTO events(event_id, object_id, x, y, w, h, start, first_frame)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        insert.Bind(1, object.eventId).Bind(2, object.id).Bind(3, int64_t{object.rect.x})
            .Bind(4, int64_t{object.rect.y}).Bind(5, int64_t{object.rect.width}).Bind(6, int64_t{object.rect.height})
            .Bind(7, unixTime).Bind(8, object.firstFrame);
        Done(insert, "insert");
        Statement update(writer_, "UPDATE events SET end = ?2, frames = ?3, reason = ?4 WHERE event_id = ?1");
        update.Bind(1, object.eventId).Bind(2, unixTime).Bind(3, frame - object.firstFrame).Bind(4, reason);
        Done(update, "update");
    });
    // An end is a few bytes and may fit where an appearance with its
    // picture did not: only a stored appearance says the store is back.
}

void EventHistory::KeepMessages() {
    if (!staged_.empty()) {
        Write({}, "cannot keep the event messages for MQTT", [](std::vector<std::string>&, std::string&) {});
    }
}

template <typename Body>
bool EventHistory::Write(const std::string& eventId, const std::string& what, Body&& body) {
    // The messages up to this event's last, so that they are kept in the
    // order they were put.
    size_t count = 0;
    for (size_t i = 0; i < staged_.size(); ++i) {
        if (eventId.empty() || staged_[i].eventId == eventId) {
            count = i + 1;
        }
    }
    std::unique_lock lock(writerMutex_);
    std::optional<WriteError> failure;
    std::vector<std::string> removedPictures;
    madeRoom_ = false;
    // The acknowledgements gathered so far go with it: their pages are
    // written anyway.
    std::vector<int64_t> delivered;
    {
        std::lock_guard outbox(outboxMutex_);
        delivered.swap(delivered_);
    }
    int64_t deliveredRemoved = 0;
    if (writer_ != nullptr || Open()) {
        const int64_t firstMessage = nextMessage_;
        for (int attempt = 0;; ++attempt) {
            removedPictures.clear();
            removedMessages_ = 0;
            removedUnsent_ = 0;
            nextMessage_ = firstMessage;
            try {
                Transaction(writer_, [&] {
                    std::string pictured;
                    body(removedPictures, pictured);
                    KeepStaged(count, pictured);
                    deliveredRemoved = RemoveDelivered(delivered);
                });
                failure.reset();
                break;
            } catch (const WriteError& e) {
                failure = e;
                // A full file system: the oldest events make room, once.
                if (attempt == 0 && (e.code & 0xFF) == SQLITE_FULL && MakeRoom(removedPictures)) {
                    continue;
                }
                nextMessage_ = firstMessage;
                break;
            }
        }
    } else {
        failure = WriteError{SQLITE_CANTOPEN, "the file cannot be opened"};
    }
    lock.unlock();
    if (failure) {
        Failed(failure->code, fmt::format("{}: {}", what, failure->what));
        std::lock_guard outbox(outboxMutex_);
        for (size_t i = 0; i < count; ++i) {
            unkept_.push_back(std::move(staged_[i].payload));
        }
        delivered_.insert(delivered_.begin(), delivered.begin(), delivered.end());
    } else {
        std::lock_guard state(stateMutex_);
        waiting_ += static_cast<int64_t>(count) - removedMessages_ - deliveredRemoved;
        dropped_ += removedUnsent_;
        droppedTotal_ += removedUnsent_;
    }
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(count));
    for (const std::string& path : removedPictures) {
        // Only pictures the store recorded as --snapshots wrote them.
        unlink(path.c_str());
    }
    if (madeRoom_ && !failure) {
        Report(HistoryCondition::kFull,
               fmt::format("the file system is full: removed the {} oldest events to store event {}",
                           roomEvents_, eventId),
               true);
    }
    if (count > 0) {
        std::function<void()> hook;
        {
            std::lock_guard outbox(outboxMutex_);
            hook = keptHook_;
        }
        if (hook) {
            hook();
        }
    }
    return !failure;
}

// Inside a write's transaction: the first `count` messages put, in order;
// the `new` of `pictured` (whose thumbnail was just stored) names its
// picture for the live view.
void EventHistory::KeepStaged(size_t count, const std::string& pictured) {
    for (size_t i = 0; i < count; ++i) {
        std::string payload = staged_[i].payload;
        if (settings_.pictureUrls && !pictured.empty() && staged_[i].eventId == pictured) {
            nlohmann::ordered_json message = nlohmann::ordered_json::parse(payload, nullptr, false);
            if (message.is_object() && message.value("type", "") == "new") {
                message["picture"] = "history/" + pictured + ".jpg";
                payload = message.dump();
                staged_[i].payload = payload;  // so that memory has it too, should the commit fail
            }
        }
        Statement insert(writer_,
                         "INSERT INTO outbox(sequence, event, message)"
                         " VALUES(?1, (SELECT sequence FROM events WHERE event_id = ?2), ?3)");
        insert.Bind(1, nextMessage_++).Bind(2, staged_[i].eventId).Bind(3, payload);
        Done(insert, "outbox");
    }
}

// After SQLITE_FULL, with the write rolled back: the write-ahead log is
// folded into the file and cut, the oldest events go, and the file gives
// their pages back to the file system. True when some went.
bool EventHistory::MakeRoom(std::vector<std::string>& removedPictures) {
    sqlite3_exec(writer_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    size_t removed = 0;
    try {
        Transaction(writer_, [&] {
            removed = Remove("SELECT sequence, snapshot FROM events ORDER BY sequence LIMIT ?2", 0.0,
                             kRemovalBatch, removedPictures);
            Run(writer_, "PRAGMA incremental_vacuum", "incremental_vacuum");
        });
    } catch (const WriteError&) {
        removedPictures.clear();
        return false;
    }
    sqlite3_exec(writer_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    madeRoom_ = removed > 0;
    roomEvents_ = removed;
    return removed > 0;
}

size_t EventHistory::Remove(const char* sql, double before, int64_t limit, std::vector<std::string>& pictures) {
    Statement select(writer_, sql);
    select.Bind(1, before).Bind(2, limit);
    std::vector<int64_t> sequences;
    while (select.Step() == SQLITE_ROW) {
        sequences.push_back(sqlite3_column_int64(select.get(), 0));
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1));
        if (path != nullptr && *path != '\0') {
            pictures.emplace_back(path);
        }
    }
    if (sequences.empty()) {
        return 0;
    }
    for (int64_t sequence : sequences) {
        Statement event(writer_, "DELETE FROM events WHERE sequence = ?1");
        event.Bind(1, sequence);
        Done(event, "retention");
        Statement picture(writer_, "DELETE FROM thumbnails WHERE sequence = ?1");
        picture.Bind(1, sequence);
        Done(picture, "retention");
    }
    // Their waiting messages, in one look through the outbox. Only what the
    // publisher never had counts as dropped: a message it sent may just not
    // be written down as delivered yet.
    // The list is the file's own whole numbers, written into the statement.
    const std::string list = fmt::format("{}", fmt::join(sequences, ","));
    Statement unsent(writer_,
                     fmt::format("SELECT count(*) FROM outbox WHERE sequence > ?1 AND event IN ({})", list).c_str());
    unsent.Bind(1, handedOut_);
    if (unsent.Step() == SQLITE_ROW) {
        removedUnsent_ += sqlite3_column_int64(unsent.get(), 0);
    }
    Statement messages(writer_, fmt::format("DELETE FROM outbox WHERE event IN ({})", list).c_str());
    Done(messages, "retention");
    removedMessages_ += sqlite3_changes(writer_);
    return sequences.size();
}

// Inside the appearance's transaction: what is too old goes, then the
// oldest while the file's used pages pass the size limit. The pictures of
// --snapshots go after the commit, so that a rollback loses none.
std::vector<std::string> EventHistory::Retain(double now) {
    std::vector<std::string> pictures;
    bool removed = false;
    if (settings_.keepDays > 0.0) {
        removed = Remove("SELECT sequence, snapshot FROM events WHERE start < ?1",
                         now - settings_.keepDays * 86400.0, 0, pictures) > 0;
    }
    if (settings_.maxMegabytes > 0.0) {
        const int64_t pageSize = PragmaNumber(writer_, "PRAGMA page_size");
        const auto limitPages = static_cast<int64_t>(settings_.maxMegabytes * 1e6 / static_cast<double>(pageSize));
        while (PragmaNumber(writer_, "PRAGMA page_count") - PragmaNumber(writer_, "PRAGMA freelist_count") >
               limitPages) {
            if (Remove("SELECT sequence, snapshot FROM events ORDER BY sequence LIMIT ?2", 0.0, kRemovalBatch,
                       pictures) == 0) {
                break;
            }
            removed = true;
        }
    }
    // Short of space on its file system, the file grows no more: the
    // oldest events go while too few of its own pages are free for the
    // next, and the pages they free stay in the file for it.
    lowSpace_ = false;
    const int64_t free = FreeBytes();
    if (free >= 0 && free < kLowSpace) {
        lowSpace_ = true;
        for (int round = 0; round < kRemovalBatch && PragmaNumber(writer_, "PRAGMA freelist_count") < kSparePages;
             ++round) {
            if (Remove("SELECT sequence, snapshot FROM events"
                       " WHERE sequence < (SELECT max(sequence) FROM events) ORDER BY sequence LIMIT ?2",
                       0.0, 2, pictures) == 0) {
                break;
            }
        }
        lowSpaceDetail_ = fmt::format("the file system has {} KB free: the history no longer grows, its oldest "
                                      "events make room for the new",
                                      free / 1024);
    } else if (removed) {
        Run(writer_, "PRAGMA incremental_vacuum", "incremental_vacuum");
    }
    return pictures;
}

int64_t EventHistory::FreeBytes() const {
    struct statvfs fs {};
    const std::string folder = std::filesystem::absolute(settings_.path).parent_path().string();
    if (statvfs(folder.c_str(), &fs) != 0) {
        return -1;
    }
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

void EventHistory::Put(const std::string& eventId, std::string payload) {
    staged_.push_back({eventId, std::move(payload)});
}

std::vector<std::string> EventHistory::TakeUnkept() {
    std::lock_guard lock(outboxMutex_);
    return std::exchange(unkept_, {});
}

std::vector<EventOutbox::Message> EventHistory::After(int64_t sequence, int limit) {
    std::lock_guard lock(writerMutex_);
    std::vector<Message> messages;
    if (writer_ == nullptr) {
        return messages;
    }
    Statement select(writer_, "SELECT sequence, message FROM outbox WHERE sequence > ?1 ORDER BY sequence LIMIT ?2");
    select.Bind(1, sequence).Bind(2, int64_t{limit});
    while (select.Step() == SQLITE_ROW) {
        messages.push_back({sqlite3_column_int64(select.get(), 0),
                            reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1))});
        handedOut_ = std::max(handedOut_, messages.back().sequence);
    }
    return messages;
}

void EventHistory::Delivered(int64_t sequence) {
    std::lock_guard lock(outboxMutex_);
    if (delivered_.empty()) {
        firstDelivered_ = std::chrono::steady_clock::now();
    }
    delivered_.push_back(sequence);
}

void EventHistory::Settle(bool now) {
    std::vector<int64_t> done;
    {
        std::lock_guard lock(outboxMutex_);
        if (delivered_.empty() || (!now && delivered_.size() < kSettleCount &&
                                   std::chrono::steady_clock::now() - firstDelivered_ < kSettleInterval)) {
            return;
        }
        done.swap(delivered_);
    }
    int64_t removed = 0;
    std::optional<WriteError> failure;
    {
        std::lock_guard lock(writerMutex_);
        if (writer_ == nullptr) {
            return;  // sent again by the next run: at least once
        }
        try {
            Transaction(writer_, [&] { removed = RemoveDelivered(done); });
        } catch (const WriteError& e) {
            failure = e;
        }
    }
    if (failure) {
        // Tried again with the next; meanwhile they stay kept, so that a
        // restart sends them once more rather than never.
        Failed(failure->code, fmt::format("cannot write down delivered messages: {}", failure->what));
        std::lock_guard lock(outboxMutex_);
        delivered_.insert(delivered_.begin(), done.begin(), done.end());
        return;
    }
    std::lock_guard state(stateMutex_);
    waiting_ -= removed;
}

int64_t EventHistory::RemoveDelivered(const std::vector<int64_t>& sequences) {
    int64_t removed = 0;
    Statement remove(writer_, "DELETE FROM outbox WHERE sequence = ?1");
    for (int64_t sequence : sequences) {
        sqlite3_reset(remove.get());
        remove.Bind(1, sequence);
        Done(remove, "delivered");
        removed += sqlite3_changes(writer_);
    }
    return removed;
}

int64_t EventHistory::TakeDropped() {
    std::lock_guard lock(stateMutex_);
    return std::exchange(dropped_, 0);
}

void EventHistory::OnKept(std::function<void()> hook) {
    std::lock_guard lock(outboxMutex_);
    keptHook_ = std::move(hook);
}

int64_t EventHistory::messagesWaiting() const {
    std::lock_guard lock(stateMutex_);
    return waiting_;
}

int64_t EventHistory::messagesDropped() const {
    std::lock_guard lock(stateMutex_);
    return droppedTotal_;
}

void EventHistory::Failed(int code, const std::string& what) {
    Report(ConditionOf(code), what);
    std::lock_guard lock(stateMutex_);
    ++writeFailures_;
}

void EventHistory::Succeeded() {
    // Stored, but by removing old events for want of space: still full.
    if (lowSpace_) {
        Report(HistoryCondition::kFull, lowSpaceDetail_, true);
        return;
    }
    Report(HistoryCondition::kOk, {});
}

void EventHistory::Report(HistoryCondition condition, const std::string& detail, bool stored) {
    std::lock_guard lock(stateMutex_);
    if (condition == condition_) {
        return;
    }
    condition_ = condition;
    conditionDetail_ = detail;
    nlohmann::ordered_json line;
    line["type"] = "history";
    line["state"] = HistoryConditionName(condition);
    if (!detail.empty()) {
        line["error"] = detail;
    }
    if (condition == HistoryCondition::kOk) {
        std::cerr << "upflow-watch: --history-db: events are stored again" << std::endl;
    } else if (stored) {
        std::cerr << "upflow-watch: --history-db: " << detail << std::endl;
    } else {
        std::cerr << "upflow-watch: --history-db: " << detail
                  << "; events are not stored until it can be written (detection and the other outputs go on)"
                  << std::endl;
    }
    notices_.push_back(line.dump());
}

std::vector<std::string> EventHistory::TakeNotices() {
    std::lock_guard lock(stateMutex_);
    return std::exchange(notices_, {});
}

HistoryCondition EventHistory::condition() const {
    std::lock_guard lock(stateMutex_);
    return condition_;
}

std::string EventHistory::conditionDetail() const {
    std::lock_guard lock(stateMutex_);
    return conditionDetail_;
}

int64_t EventHistory::fileBytes() const {
    std::error_code error;
    int64_t bytes = 0;
    for (const std::string& path : {settings_.path, settings_.path + "-wal"}) {
        const auto size = std::filesystem::file_size(path, error);
        bytes += error ? 0 : static_cast<int64_t>(size);
    }
    return bytes;
}

int64_t EventHistory::writeFailures() const {
    std::lock_guard lock(stateMutex_);
    return writeFailures_;
}

// With readerMutex_ held: a connection of its own for the server's threads,
// which WAL lets read while the loop writes.
void EventHistory::OpenReader() const {
    if (reader_ != nullptr) {
        return;
    }
    if (sqlite3_open_v2(settings_.path.c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const std::string error = reader_ ? sqlite3_errmsg(reader_) : "out of memory";
        sqlite3_close(reader_);
        reader_ = nullptr;
        throw ToolError("the event history cannot be read: " + error);
    }
    sqlite3_busy_timeout(reader_, 2000);
    LimitCache(reader_);
}

std::vector<HistoryEvent> EventHistory::List(std::optional<double> since, std::optional<double> until, int limit,
                                             std::optional<int64_t> before) const {
    std::lock_guard lock(readerMutex_);
    OpenReader();
    // Without a range the newest rows are the last of the table; with one,
    // its rows come from the index on start and only they are sorted (left
    // to itself the planner walks the whole table from the newest).
    const std::string sql = fmt::format(
        "SELECT e.sequence, e.event_id, e.object_id, e.x, e.y, e.w, e.h, e.start, e.end, e.first_frame,"
        " e.frames, e.reason, t.sequence IS NOT NULL FROM events e {}"
        " LEFT JOIN thumbnails t ON t.sequence = e.sequence"
        " WHERE e.start >= ?1 AND e.start < ?2 AND e.sequence < ?3"
        " ORDER BY e.sequence DESC LIMIT ?4",
        since || until ? "INDEXED BY events_start" : "");
    Statement select(reader_, sql.c_str());
    select.Bind(1, since.value_or(-HUGE_VAL)).Bind(2, until.value_or(HUGE_VAL))
        .Bind(3, before.value_or(INT64_MAX)).Bind(4, int64_t{std::clamp(limit, 1, 1000)});
    return ReadEvents(select);
}

std::optional<std::vector<uint8_t>> EventHistory::Thumbnail(const std::string& eventId) const {
    std::lock_guard lock(readerMutex_);
    OpenReader();
    Statement select(reader_,
                     "SELECT t.jpeg FROM events e JOIN thumbnails t ON t.sequence = e.sequence WHERE e.event_id = ?1");
    select.Bind(1, eventId);
    const int status = select.Step();
    if (status == SQLITE_ROW) {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(select.get(), 0));
        return std::vector<uint8_t>(bytes, bytes + sqlite3_column_bytes(select.get(), 0));
    }
    if (status != SQLITE_DONE) {
        throw ToolError(std::string("the event history cannot be read: ") + sqlite3_errstr(select.code()));
    }
    return std::nullopt;
}

std::vector<uint8_t> HistoryThumbnail(const uint8_t* grey, int64_t frame, const TrackedObject& object,
                                      std::span<const ExclusionZone> zones) {
    std::vector<uint8_t> rgb(kRgbFrameBytes);
    DrawAnnotatedFrame(grey, frame, {object}, zones, rgb.data());
    // Each thumbnail pixel the rounded mean of a 2 x 2 block: the box's
    // two-pixel edges stay a solid line.
    std::vector<uint8_t> half(size_t{kThumbnailWidth} * kThumbnailHeight * 3);
    for (int y = 0; y < kThumbnailHeight; ++y) {
        const uint8_t* top = rgb.data() + size_t(2 * y) * kFrameWidth * 3;
        const uint8_t* bottom = top + size_t{kFrameWidth} * 3;
        uint8_t* out = half.data() + size_t(y) * kThumbnailWidth * 3;
        for (int x = 0; x < kThumbnailWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int i = 6 * x + c;
                out[3 * x + c] = static_cast<uint8_t>((top[i] + top[i + 3] + bottom[i] + bottom[i + 3] + 2) / 4);
            }
        }
    }
    const std::vector<unsigned char> jpeg =
        EncodeJpeg(half.data(), kThumbnailWidth, kThumbnailHeight, 3, kThumbnailQuality);
    return WithJpegComment(jpeg, object.eventId);
}

std::string HistoryEventsJson(const std::vector<HistoryEvent>& events) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const HistoryEvent& e : events) {
        nlohmann::ordered_json j;
        j["eventId"] = e.eventId;
        j["id"] = e.id;
        j["box"] = {{"x", e.box.x}, {"y", e.box.y}, {"width", e.box.width}, {"height", e.box.height}};
        j["start"] = e.start;
        j["end"] = e.end ? nlohmann::ordered_json(*e.end) : nlohmann::ordered_json(nullptr);
        j["firstFrame"] = e.firstFrame;
        j["frames"] = e.frames ? nlohmann::ordered_json(*e.frames) : nlohmann::ordered_json(nullptr);
        j["reason"] = e.reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.reason);
        j["picture"] = e.thumbnail ? nlohmann::ordered_json("history/" + e.eventId + ".jpg")
                                   : nlohmann::ordered_json(nullptr);
        j["sequence"] = e.sequence;
        list.push_back(std::move(j));
    }
    return list.dump();
}

}  // namespace upflow::tools

// ---- Review: what the history pages read and delete ----

namespace upflow::tools {
namespace {

// Rows removed per transaction by a deletion: the watch's own write waits
// for at most one such batch.
constexpr int kDeletionBatch = 200;
// How far before its resume point a stream still looks for an event's end.
constexpr double kResumeLookBack = 86400.0;

const char* kEventColumns =
    "SELECT e.sequence, e.event_id, e.object_id, e.x, e.y, e.w, e.h, e.start, e.end, e.first_frame,"
    " e.frames, e.reason, t.sequence IS NOT NULL FROM events e";

}  // namespace

void EventHistory::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

int64_t EventHistory::Count(std::optional<double> since, std::optional<double> until) const {
    std::lock_guard lock(readerMutex_);
    OpenReader();
    Statement select(reader_, "SELECT count(*) FROM events WHERE start >= ?1 AND start < ?2");
    select.Bind(1, since.value_or(-HUGE_VAL)).Bind(2, until.value_or(HUGE_VAL));
    if (select.Step() != SQLITE_ROW) {
        throw ToolError(std::string("the event history cannot be read: ") + sqlite3_errstr(select.code()));
    }
    return sqlite3_column_int64(select.get(), 0);
}

std::vector<HistoryEvent> EventHistory::ChangedAfter(double after, int limit) const {
    std::lock_guard lock(readerMutex_);
    OpenReader();
    // The index on start bounds the rows looked at to those of the last day
    // before `after` and since.
    const std::string sql = fmt::format(
        "{} INDEXED BY events_start LEFT JOIN thumbnails t ON t.sequence = e.sequence"
        " WHERE e.start >= ?2 AND (e.start > ?1 OR e.end > ?1) ORDER BY e.sequence LIMIT ?3",
        kEventColumns);
    Statement select(reader_, sql.c_str());
    select.Bind(1, after).Bind(2, after - kResumeLookBack).Bind(3, int64_t{std::clamp(limit, 1, 1000)});
    return ReadEvents(select);
}

int64_t EventHistory::Delete(const std::string& eventId) {
    return DeleteWhere("event_id = ?1", [&](sqlite3_stmt* s) {
        sqlite3_bind_text(s, 1, eventId.data(), static_cast<int>(eventId.size()), SQLITE_TRANSIENT);
    });
}

int64_t EventHistory::Delete(std::optional<double> since, std::optional<double> until) {
    return DeleteWhere("start >= ?1 AND start < ?2", [&](sqlite3_stmt* s) {
        sqlite3_bind_double(s, 1, since.value_or(-HUGE_VAL));
        sqlite3_bind_double(s, 2, until.value_or(HUGE_VAL));
    });
}

int64_t EventHistory::DeleteWhere(const char* where, const std::function<void(sqlite3_stmt*)>& bind) {
    std::lock_guard lock(editorMutex_);
    const auto fail = [](const std::string& what) {
        return ToolError("the event history cannot be changed: " + what);
    };
    if (!editor_) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(settings_.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            throw fail(error);
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, 5000);
        LimitCache(db);
        editor_.reset(db);
    }
    sqlite3* db = editor_.get();
    // A batch at a time, each one transaction, so that the watch's next
    // event never waits for the whole of a long range.
    const std::string select = fmt::format(
        "SELECT sequence, snapshot FROM events WHERE {} AND end IS NOT NULL ORDER BY sequence LIMIT {}", where,
        kDeletionBatch);
    int64_t removed = 0;
    try {
        for (;;) {
            std::vector<std::string> pictures;
            size_t batch = 0;
            Transaction(db, [&] {
                Statement rows(db, select.c_str());
                bind(rows.get());
                std::vector<int64_t> sequences;
                int status;
                while ((status = rows.Step()) == SQLITE_ROW) {
                    sequences.push_back(sqlite3_column_int64(rows.get(), 0));
                    const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1));
                    if (path != nullptr && *path != '\0') {
                        pictures.emplace_back(path);
                    }
                }
                if (status != SQLITE_DONE) {
                    throw WriteError{rows.code(), "select"};
                }
                for (int64_t sequence : sequences) {
                    Statement event(db, "DELETE FROM events WHERE sequence = ?1");
                    event.Bind(1, sequence);
                    Done(event, "delete");
                    Statement picture(db, "DELETE FROM thumbnails WHERE sequence = ?1");
                    picture.Bind(1, sequence);
                    Done(picture, "delete");
                }
                batch = sequences.size();
            });
            // After the commit, so that a rollback loses no picture.
            for (const std::string& path : pictures) {
                unlink(path.c_str());
            }
            removed += static_cast<int64_t>(batch);
            if (batch < static_cast<size_t>(kDeletionBatch)) {
                break;
            }
        }
        if (removed > 0) {
            Run(db, "PRAGMA incremental_vacuum", "incremental_vacuum");
        }
    } catch (const WriteError& e) {
        throw fail(fmt::format("{} ({})", e.what, sqlite3_errstr(e.code)));
    }
    return removed;
}

}  // namespace upflow::tools
