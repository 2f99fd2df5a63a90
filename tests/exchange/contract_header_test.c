/* The contract header must compile as plain C11 for capture-process writers;
 * its static assertions check every offset and size when this file builds. */
#include <stddef.h>

#include <upflow/frame_exchange.h>

size_t upflow_c_offset_of_zones(void) { return offsetof(FrameExchange, zones); }
size_t upflow_c_offset_of_result_count(void) {
    return offsetof(FrameExchange, resultBlock.resultCount);
}
size_t upflow_c_size_of_exchange(void) { return sizeof(FrameExchange); }
