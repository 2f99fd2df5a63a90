#include "segment/existing_segment.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>

#include "base/tool_error.h"
#include "exchange/exchange_segment.h"

namespace upflow::tools {

std::string SegmentKeyText(key_t key) {
    return fmt::format("{} (0x{:X})", key, static_cast<uint32_t>(key));
}

namespace {

IpcOwner OwnerOf(const ipc_perm& perm) {
    return IpcOwner{perm.uid, perm.cuid, static_cast<unsigned>(perm.mode & 0777)};
}

// upflowd's user, as the tools can know it: the owner of the consumer lock
// under the key, which upflowd makes (or takes only when it is its own or
// root's) and holds while it runs. A lock made by one user and closed to
// group and others names that user; any other lock is refused as upflowd
// refuses it. Without a lock (no upflowd yet), the tool's own user.
uid_t ConsumerUser(key_t key) {
    const uid_t self = geteuid();
    const int id = semget(key, 0, 0);
    IpcOwner lock;
    if (id < 0) {
        if (errno == EACCES && FindIpcOwner(IpcKind::kLock, key, lock)) {
            throw ToolError(OwnerRuleMessage(IpcKind::kLock, key, lock, self, self, true));
        }
        return self;
    }
    semid_ds info{};
    if (semctl(id, 0, IPC_STAT, &info) != 0) {
        throw ToolError("cannot inspect the frame-exchange lock under key " + SegmentKeyText(key) + ": " +
                        ErrnoText(errno));
    }
    lock = OwnerOf(info.sem_perm);
    if (!OwnerRuleHolds(lock, lock.uid, lock.uid) || lock.uid != lock.cuid) {
        throw ToolError(OwnerRuleMessage(IpcKind::kLock, key, lock, self, lock.uid == lock.cuid ? lock.uid : self,
                                         false));
    }
    return lock.uid;
}

// The owner rule upflowd applies, with upflowd's user trusted beside the
// tool's own and root: a segment that anyone else could have made or opened
// may be a stand-in consumer's, feeding it frames or reporting its objects.
void CheckOwnerRule(key_t key, int id) {
    const uid_t self = geteuid();
    const uid_t consumer = ConsumerUser(key);
    shmid_ds info{};
    if (shmctl(id, IPC_STAT, &info) != 0) {
        throw ToolError("cannot inspect the frame-exchange segment under key " + SegmentKeyText(key) + ": " +
                        ErrnoText(errno));
    }
    if (!OwnerRuleHolds(OwnerOf(info.shm_perm), self, consumer)) {
        throw ToolError(OwnerRuleMessage(IpcKind::kSegment, key, OwnerOf(info.shm_perm), self, consumer, false));
    }
}

}  // namespace

FrameExchange* AttachExistingExchange(key_t key, SegmentAccess access) {
    const int id = shmget(key, 0, 0);
    if (id < 0) {
        const int error = errno;
        IpcOwner owner;
        if (error == EACCES && FindIpcOwner(IpcKind::kSegment, key, owner)) {
            throw ToolError(OwnerRuleMessage(IpcKind::kSegment, key, owner, geteuid(), geteuid(), true));
        }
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
    CheckOwnerRule(key, id);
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
        // The whole text must be used up, so "12ab" is refused. Signed and unsigned spellings both
        // pass: -1 and 0xFFFFFFFF give the same key.
        if (used == text.size() && value >= INT32_MIN && value <= static_cast<long long>(UINT32_MAX)) {
            return static_cast<key_t>(static_cast<uint32_t>(value));
        }
    } catch (const std::exception&) {
    }
    throw ToolError("--key: '" + text + "' is not a 32-bit number", kExitUsage);
}

}  // namespace upflow::tools
