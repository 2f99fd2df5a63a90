// The same layout seen from C and from C++.
#include <gtest/gtest.h>

#include <cstddef>

#include <upflow/frame_exchange.h>

extern "C" {
size_t upflow_c_offset_of_zones(void);
size_t upflow_c_offset_of_result_count(void);
size_t upflow_c_size_of_exchange(void);
}

TEST(ContractHeader, CAndCppAgreeOnTheLayout) {
    EXPECT_EQ(upflow_c_offset_of_zones(), offsetof(FrameExchange, zones));
    // Fixed numbers also catch a layout change that C and C++ agree on. The result count sits 4
    // bytes before the zones, and 96 bytes run from there to the end.
    EXPECT_EQ(upflow_c_offset_of_zones(), 783700u);
    EXPECT_EQ(upflow_c_offset_of_result_count(), 783696u);
    EXPECT_EQ(upflow_c_size_of_exchange(), sizeof(FrameExchange));
    EXPECT_EQ(sizeof(FrameExchange), 783796u);
}
