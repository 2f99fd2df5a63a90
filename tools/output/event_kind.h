// The kinds of event the tools report about objects and their lists, with
// the one name each has in the JSON Lines, the MQTT messages and the pages.
#pragma once

#include <optional>
#include <string_view>

namespace upflow::tools {

enum class EventKind {
    kAppear,  // an object upflowd publishes for the first time
    kLeave,   // an object it no longer publishes
    kMissed,  // lists replaced before they could be read (upflow-watch)
    kStatus,  // the pipeline's state, told when it changes (upflow-watch)
};

constexpr std::string_view EventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::kAppear:
            return "appear";
        case EventKind::kLeave:
            return "leave";
        case EventKind::kMissed:
            return "missed";
        case EventKind::kStatus:
            return "status";
    }
    return "";
}

// The kind a line's "type" names; none for the lines that tell no event
// (start, frame, end, notices).
constexpr std::optional<EventKind> EventKindNamed(std::string_view name) {
    for (const EventKind kind : {EventKind::kAppear, EventKind::kLeave, EventKind::kMissed, EventKind::kStatus}) {
        if (EventKindName(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace upflow::tools
