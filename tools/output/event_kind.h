// The kinds of event the tools report about objects and their lists, with
// the one name each has in the JSON Lines, the MQTT messages and the pages.
#pragma once

#include <string_view>

namespace upflow::tools {

enum class EventKind {
    kAppear,  // an object upflowd publishes for the first time
    kLeave,   // an object it no longer publishes
    kMissed,  // lists replaced before they could be read (upflow-watch)
};

constexpr std::string_view EventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::kAppear:
            return "appear";
        case EventKind::kLeave:
            return "leave";
        case EventKind::kMissed:
            return "missed";
    }
    return "";
}

}  // namespace upflow::tools
