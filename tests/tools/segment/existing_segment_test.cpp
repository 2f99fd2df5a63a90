#include "segment/existing_segment.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "tool_testing.h"

namespace upflow::tools {
namespace {

// A segment under a key of this test's own, never the production key.
struct KeyedSegment {
    explicit KeyedSegment(size_t size, key_t base) {
        for (int attempt = 0; attempt < 64 && id < 0; ++attempt) {  // a key nobody else uses
            key = static_cast<key_t>(base + getpid() % 4096 + attempt);
            id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        }
    }
    ~KeyedSegment() {
        if (id >= 0) {
            shmctl(id, IPC_RMID, nullptr);
        }
    }
    key_t key = 0;
    int id = -1;
};

TEST(ExistingSegmentTest, ExplainsAMissingOrSmallSegment) {
    const key_t missing = static_cast<key_t>(0x5EED0000 + getpid() % 4096);
    try {
        AttachExistingExchange(missing, SegmentAccess::kReadWrite);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot attach the frame-exchange segment"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("is upflowd running"), std::string::npos) << e.what();
    }
    KeyedSegment small(4096, 0x5EED1000);
    ASSERT_GE(small.id, 0);
    for (SegmentAccess access : {SegmentAccess::kReadWrite, SegmentAccess::kReadOnly}) {
        try {
            AttachExistingExchange(small.key, access);
            ADD_FAILURE();
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find("4096 bytes, smaller than the frame exchange"), std::string::npos)
                << e.what();
        }
    }
}

TEST(ExistingSegmentDeathTest, ReadOnlyMappingCannotBeWritten) {
    KeyedSegment segment(UPFLOW_EXCHANGE_SIZE, 0x5EED2000);
    ASSERT_GE(segment.id, 0);
    FrameExchange* writable = AttachExistingExchange(segment.key, SegmentAccess::kReadWrite);
    writable->resultBlock.resultCount = 7;
    FrameExchange* readOnly = AttachExistingExchange(segment.key, SegmentAccess::kReadOnly);
    EXPECT_EQ(readOnly->resultBlock.resultCount, 7);
    EXPECT_DEATH({ *const_cast<volatile uint8_t*>(&readOnly->slotState[0]) = 1; }, "");
    EXPECT_EQ(writable->slotState[0], 0);
    shmdt(readOnly);
    shmdt(writable);
}

TEST(ExistingSegmentTest, KeysAreDecimalOrHexWithinThirtyTwoBits) {
    EXPECT_EQ(ParseSegmentKey("987654321"), static_cast<key_t>(987654321));
    EXPECT_EQ(ParseSegmentKey("0x3ADE68B1"), static_cast<key_t>(0x3ADE68B1));
    EXPECT_EQ(ParseSegmentKey("0xFFFFFFFF"), static_cast<key_t>(-1));
    for (const char* bad : {"", "key", "12x", "0x100000000", "-2147483649"}) {
        EXPECT_THROW(ParseSegmentKey(bad), ToolError) << bad;
    }
    EXPECT_EQ(SegmentKeyText(static_cast<key_t>(987654321)), "987654321 (0x3ADE68B1)");
}

// Runs `make` in a child process as `uid`; true when it reported success.
bool AsUser(uid_t uid, const std::function<bool()>& make) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(100);
        }
        _exit(make() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr uid_t kNobody = 65534;

// A segment (and maybe a lock) under a key of the test's own, made by `uid`
// with `mode`; removed afterwards.
struct OwnedObjects {
    OwnedObjects(uid_t segmentUser, int segmentMode, int lockUser, int lockMode) {
        for (int attempt = 0; attempt < 64 && !made; ++attempt) {
            key = static_cast<key_t>(0x5EED3000 + getpid() % 4096 + attempt);
            if (shmget(key, 0, 0) != -1 || semget(key, 0, 0) != -1) {
                continue;
            }
            const key_t k = key;
            made = AsUser(segmentUser, [&] {
                return shmget(k, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | IPC_EXCL | segmentMode) != -1;
            });
            if (made && lockUser >= 0) {
                made = AsUser(static_cast<uid_t>(lockUser),
                              [&] { return semget(k, 1, IPC_CREAT | IPC_EXCL | lockMode) != -1; });
            }
        }
    }
    ~OwnedObjects() {
        const int id = shmget(key, 0, 0);
        if (id != -1) {
            shmctl(id, IPC_RMID, nullptr);
        }
        const int lock = semget(key, 0, 0);
        if (lock != -1) {
            semctl(lock, 0, IPC_RMID);
        }
    }
    key_t key = 0;
    bool made = false;
};

// The owner rule of upflowd, in the tools (run as root here): a segment is
// theirs to use only when its owner and creator are the tool's own user,
// upflowd's (the consumer lock's owner) or root and it grants nothing to
// group or others; the message names the owner and mode and the two ways out.
TEST(ExistingSegmentTest, SegmentsOfOtherUsersAreRefusedByTheOwnerRule) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make segments as another user";
    }
    struct Case {
        const char* what;
        uid_t segmentUser;
        int segmentMode;
        int lockUser;  // -1: no lock
        int lockMode;
        const char* refusal;  // nullptr: attached
    } const kCases[] = {
        {"world-writable segment of another user", kNobody, 0666, -1, 0,
         "belongs to uid 65534 (created by uid 65534) with mode 0666; it must belong to uid 0 or root"},
        {"private segment of another user, no upflowd", kNobody, 0600, -1, 0,
         "belongs to uid 65534 (created by uid 65534) with mode 0600"},
        {"private segment of upflowd's user", kNobody, 0600, kNobody, 0600, nullptr},
        {"world-writable segment of upflowd's user", kNobody, 0606, kNobody, 0600,
         "with mode 0606; it must belong to uid 0, uid 65534 or root"},
        {"root's segment beside a lock open to others", 0, 0600, kNobody, 0666,
         "lock under key"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        OwnedObjects objects(c.segmentUser, c.segmentMode, c.lockUser, c.lockMode);
        ASSERT_TRUE(objects.made);
        for (SegmentAccess access : {SegmentAccess::kReadWrite, SegmentAccess::kReadOnly}) {
            try {
                FrameExchange* fx = AttachExistingExchange(objects.key, access);
                EXPECT_EQ(c.refusal, nullptr) << "attached";
                shmdt(fx);
            } catch (const ToolError& e) {
                ASSERT_NE(c.refusal, nullptr) << e.what();
                const std::string text = e.what();
                EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
                EXPECT_NE(text.find("Two ways out: remove it (ipcrm -"), std::string::npos) << text;
            }
        }
    }
}

// Both tools, end to end, against the 0666 segment of another user: neither
// feeds it nor reports from it.
TEST(ExistingSegmentTest, BothToolsRefuseAWorldWritableSegmentOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make segments as another user";
    }
    OwnedObjects objects(kNobody, 0666, -1, 0);
    ASSERT_TRUE(objects.made);
    const std::string key = std::to_string(objects.key);
    struct Case {
        const char* tool;
        std::vector<std::string> argv;
    } const kCases[] = {
        {"upflow-feed", {UPFLOW_FEED_BIN, "--key", key, "--scene", "rising", "--no-progress", "--timeout", "5"}},
        {"upflow-watch", {UPFLOW_WATCH_BIN, "--key", key, "--frames", "1"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.tool);
        const testing::ProcessResult result = testing::RunProcess(c.argv);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(result.out.find("\"type\":\"frame\""), std::string::npos) << result.out;
        EXPECT_NE(result.err.find("segment under key " + key), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("belongs to uid 65534 (created by uid 65534) with mode 0666"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("Two ways out"), std::string::npos) << result.err;
        const int id = shmget(objects.key, 0, 0);
        shmid_ds info{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_nattch, 0u) << "the segment must not even be attached";
    }
}

}  // namespace
}  // namespace upflow::tools
