// upflowd: the resident process. No command line, no configuration; it serves
// the frame exchange until it is killed.
#include <cstdio>
#include <cstdlib>

#include "exchange/exchange_segment.h"
#include "exchange/frame_loop.h"
#include "exchange/pipeline.h"

namespace {

// Nearly all of it is the 1024 blob records; static storage keeps it off the
// small stack of the device.
upflow::PipelineContext context;

}  // namespace

int main() {
    upflow::InitPipeline(context);
    FrameExchange* exchange = upflow::AttachFrameExchange(upflow::kExchangeKey);
    if (exchange == nullptr) {
        // The perror line says why; a failed attach is a failure of the process.
        return EXIT_FAILURE;
    }
    std::puts("shm success!");
    std::fflush(stdout);
    upflow::RunFrameLoop(context, exchange);
    return EXIT_SUCCESS;
}
