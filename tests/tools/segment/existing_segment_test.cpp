#include "segment/existing_segment.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "base/tool_error.h"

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

}  // namespace
}  // namespace upflow::tools
