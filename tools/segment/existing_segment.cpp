#include "segment/existing_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>

#include "base/tool_error.h"

namespace upflow::tools {

std::string SegmentKeyText(key_t key) {
    return fmt::format("{} (0x{:X})", key, static_cast<uint32_t>(key));
}

FrameExchange* AttachExistingExchange(key_t key, SegmentAccess access) {
    const int id = shmget(key, 0, 0);
    if (id < 0) {
        const int error = errno;
        std::string hint = error == ENOENT ? " - is upflowd running (in this IPC namespace)?" : "";
        throw ToolError("cannot attach the frame-exchange segment under key " + SegmentKeyText(key) + ": " +
                        ErrnoText(error) + hint);
    }
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) != 0) {
        throw ToolError("cannot inspect the frame-exchange segment under key " + SegmentKeyText(key) + ": " +
                        ErrnoText(errno));
    }
    if (info.shm_segsz < UPFLOW_EXCHANGE_SIZE) {
        throw ToolError("the segment under key " + SegmentKeyText(key) + " is " + std::to_string(info.shm_segsz) +
                        " bytes, smaller than the frame exchange (783796 bytes)");
    }
    void* address = shmat(id, nullptr, access == SegmentAccess::kReadOnly ? SHM_RDONLY : 0);
    if (address == reinterpret_cast<void*>(-1)) {
        throw ToolError("cannot map the frame-exchange segment under key " + SegmentKeyText(key) + ": " +
                        ErrnoText(errno));
    }
    return static_cast<FrameExchange*>(address);
}

key_t ParseSegmentKey(const std::string& text) {
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used, 0);
        if (used == text.size() && value >= INT32_MIN && value <= static_cast<long long>(UINT32_MAX)) {
            return static_cast<key_t>(static_cast<uint32_t>(value));
        }
    } catch (const std::exception&) {
    }
    throw ToolError("--key: '" + text + "' is not a 32-bit number", kExitUsage);
}

}  // namespace upflow::tools
