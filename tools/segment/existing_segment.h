// Access to the segment of a running upflowd from the tools: the capture side
// (upflow-feed) maps it for reading and writing, the observer (upflow-watch)
// for reading only. Neither creates it; upflowd does.
#pragma once

#include <sys/types.h>

#include <string>

#include <upflow/frame_exchange.h>

namespace upflow::tools {

enum class SegmentAccess { kReadWrite, kReadOnly };

// Opens the existing segment under `key` and checks its size and its owner:
// owner and creator this process's user, upflowd's user (the owner of the
// consumer lock under the key) or root, nothing granted to group or others,
// as upflowd checks them, with the same message. Read-only maps it with
// SHM_RDONLY, so a write through the mapping would fault rather than change
// upflowd's data. Throws ToolError naming the key and the reason.
FrameExchange* AttachExistingExchange(key_t key, SegmentAccess access);

// A --key value: decimal, or 0x hex, any 32-bit value. Throws ToolError
// (kExitUsage) otherwise.
key_t ParseSegmentKey(const std::string& text);

// "987654321 (0x3ADE68B1)", as messages name a key.
std::string SegmentKeyText(key_t key);

}  // namespace upflow::tools
