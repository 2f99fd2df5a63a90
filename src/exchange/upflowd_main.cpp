// upflowd: the resident process. No configuration; it serves the frame
// exchange until it is killed, or until its segment is removed under it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange/exchange_segment.h"
#include "exchange/frame_loop.h"
#include "pipeline/pipeline.h"

#ifndef UPFLOW_VERSION
#define UPFLOW_VERSION "unknown"
#endif

namespace {

// Nearly all of it is the 1024 blob records; static storage keeps it off the
// small stack of the device.
upflow::PipelineContext context;

constexpr int kExitUsage = 2;

bool IsOption(const char* argument) {
    return std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-h") == 0 ||
           std::strcmp(argument, "--help") == 0;
}

// The argument the error names: the first that is no option of upflowd's, or,
// when each would do alone (--version --help), the second.
const char* UnexpectedArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!IsOption(argv[i])) {
            return argv[i];
        }
    }
    return argv[2];
}

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: upflowd [-h | --help | --version]\n"
                 "upflowd takes no arguments: it serves the frame exchange under key %d "
                 "(0x%X) until it is killed\n",
                 UPFLOW_EXCHANGE_KEY, static_cast<unsigned>(UPFLOW_EXCHANGE_KEY));
}

// An answer that did not reach standard output (a full disk, a closed
// pipe) is no answer: it ends with a failure status, saying why.
int AnswerWritten() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "upflowd: error: cannot write standard output: %s\n",
                     std::strerror(errno != 0 ? errno : EIO));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing is attached before the command line is known to be empty: a
    // mistyped option must not start a second consumer on the production key.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("upflowd %s\n", UPFLOW_VERSION);
        return AnswerWritten();
    }
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        PrintUsage(stdout);
        return AnswerWritten();
    }
    if (argc > 1) {
        std::fprintf(stderr, "upflowd: error: unexpected argument '%s'\n", UnexpectedArgument(argc, argv));
        PrintUsage(stderr);
        return kExitUsage;
    }

    upflow::InitPipeline(context);
    // The lock comes before the segment: a second consumer must not even reset
    // the state bytes of the one that is working.
    int lockId = -1;
    if (!upflow::TakeConsumerLock(upflow::kExchangeKey, &lockId)) {
        return EXIT_FAILURE;
    }
    int segmentId = -1;
    FrameExchange* exchange = upflow::AttachFrameExchange(upflow::kExchangeKey, &segmentId);
    if (exchange == nullptr) {
        // The perror line says why; a failed attach is a failure of the process.
        return EXIT_FAILURE;
    }
    std::puts("shm success!");
    std::fflush(stdout);
    upflow::LoopControl control;
    control.segmentId = segmentId;
    control.lockId = lockId;
    switch (upflow::RunFrameLoop(context, exchange, control)) {
        case upflow::LoopEnd::kSegmentRemoved:
            std::fprintf(stderr,
                         "upflowd: the frame-exchange segment was removed while in use; exiting so that "
                         "a fresh start attaches the new one\n");
            return EXIT_FAILURE;
        case upflow::LoopEnd::kLockRemoved:
            std::fprintf(stderr,
                         "upflowd: the consumer lock was removed while in use; exiting so that a fresh "
                         "start takes a new one and no second upflowd shares the segment\n");
            return EXIT_FAILURE;
        case upflow::LoopEnd::kStopped:
            break;
    }
    return EXIT_SUCCESS;
}
