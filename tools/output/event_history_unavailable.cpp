// The build without SQLite for its target: --history-db is an error that
// says so. No store can be made, so the members past the constructor are
// never reached.
#include "base/tool_error.h"
#include "output/event_history.h"

namespace upflow::tools {

// A constant, so a caller can test for the feature before constructing a store instead of catching
// the ToolError.
bool EventHistoryBuiltIn() { return false; }

const char* HistoryConditionName(HistoryCondition) { return "failed"; }

// The throw leaves the constructor unfinished, so ~EventHistory() does not run; only the members
// already built, settings_ among them, are destroyed.
EventHistory::EventHistory(HistorySettings settings) : settings_(std::move(settings)) {
    throw ToolError("--history-db: this build was made without the event history (SQLite was not found for its "
                    "target when it was built)",
                    kExitUsage);
}
EventHistory::~EventHistory() = default;
// The overrides of EventOutbox need bodies because the class's virtual table refers to them, the
// other public members so that their callers link. A public member added to the header needs a
// stub here too; private helpers such as Open() do without, as nothing here calls them.
void EventHistory::Appeared(const TrackedObject&, double, std::span<const uint8_t>) {}
void EventHistory::Left(const TrackedObject&, int64_t, double, const std::string&) {}
void EventHistory::KeepMessages() {}
void EventHistory::Put(const std::string&, std::string) {}
std::vector<std::string> EventHistory::TakeUnkept() { return {}; }
std::vector<EventOutbox::Message> EventHistory::After(int64_t, int) { return {}; }
void EventHistory::Delivered(int64_t) {}
void EventHistory::Settle(bool) {}
int64_t EventHistory::TakeDropped() { return 0; }
void EventHistory::OnKept(std::function<void()>) {}
int64_t EventHistory::messagesWaiting() const { return 0; }
int64_t EventHistory::messagesDropped() const { return 0; }
std::vector<std::string> EventHistory::TakeNotices() { return {}; }
HistoryCondition EventHistory::condition() const { return HistoryCondition::kFailed; }
int64_t EventHistory::writeFailures() const { return 0; }
std::string EventHistory::conditionDetail() const { return {}; }
int64_t EventHistory::fileBytes() const { return 0; }
std::vector<HistoryEvent> EventHistory::List(std::optional<double>, std::optional<double>, int,
                                             std::optional<int64_t>) const {
    return {};
}
std::optional<std::vector<uint8_t>> EventHistory::Thumbnail(const std::string&) const { return std::nullopt; }
// A free function, callable without a store; its empty result is what Appeared() takes as no
// thumbnail.
std::vector<uint8_t> HistoryThumbnail(const uint8_t*, int64_t, const TrackedObject&, std::span<const ExclusionZone>) {
    return {};
}
// Also callable without a store: whatever the events, the answer is a valid, empty JSON array.
std::string HistoryEventsJson(const std::vector<HistoryEvent>&) { return "[]"; }
// Destroying editor_ refers to this operator, so it must exist to link. unique_ptr calls it only
// for a non-null pointer, and editor_ is never set here.
void EventHistory::Closer::operator()(sqlite3*) const {}
int64_t EventHistory::Count(std::optional<double>, std::optional<double>) const { return 0; }
std::vector<HistoryEvent> EventHistory::ChangedAfter(double, int) const { return {}; }
int64_t EventHistory::Delete(const std::string&) { return 0; }
int64_t EventHistory::Delete(std::optional<double>, std::optional<double>) { return 0; }

}  // namespace upflow::tools
