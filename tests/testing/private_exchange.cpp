/*
 * Sets up a shared segment and forks a consumer that gives the frame loop a recording callback,
 * while the test posts frames and watches counters. Two shared regions link the processes: the
 * segment carries frames and slot states, and an anonymous mapping made before the fork carries
 * the stop flag, mode, clock and records. A test creates the segment, starts the consumer, waits
 * for it to start, posts frames and then stops it.
 */
#include "testing/private_exchange.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <thread>

#include "exchange/exchange_segment.h"
#include "pipeline/frame_driver.h"
#include "exchange/frame_loop.h"
#include "pipeline/pipeline.h"

namespace upflow::testing {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock is read, so even a zero timeout tests it at least
    // once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

PrivateExchange::PrivateExchange() {
    id = shmget(IPC_PRIVATE, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | 0600);
    if (id != -1) {
        exchange = MapFrameExchange(id);
    }
}

PrivateExchange::~PrivateExchange() {
    if (exchange != nullptr) {
        shmdt(exchange);
    }
    if (id != -1) {
        shmctl(id, IPC_RMID, nullptr);
    }
}

namespace {

// The clock and process callbacks receive no user pointer, so they reach the control block through
// this global, set before the loop runs.
ConsumerControl* childControl = nullptr;

bool ChildShouldStop(void* user) {
    return static_cast<ConsumerControl*>(user)->stop.load() != 0;
}

int32_t ChildClock() { return childControl->clockSeconds.load(); }

void RecordFrame(const uint8_t* frame, PipelineContext& context, ResultBlock* results,
                 uint8_t holdSeconds, uint8_t sensitivity, const ExclusionZone* zones,
                 uint8_t clearMask) {
    ConsumerControl& control = *childControl;
    const int32_t n = control.framesStarted.load();
    // The results pointer must be the segment's own resultBlock: stepping back by that member's
    // offset gives the segment's base. A frame lying 2 * UPFLOW_FRAME_BYTES past the first one is
    // then slot 2.
    const auto* exchange = reinterpret_cast<const FrameExchange*>(
        reinterpret_cast<const uint8_t*>(results) - offsetof(FrameExchange, resultBlock));
    const int32_t slot = static_cast<int32_t>((frame - &exchange->frames[0][0]) / UPFLOW_FRAME_BYTES);
    // Calls beyond the 256 records are still counted but leave no record.
    if (n < static_cast<int32_t>(std::size(control.records))) {
        control.records[n] = FrameRecord{slot, frame[0], holdSeconds, sensitivity, clearMask};
    }
    // Raised after the record is written, so a test that sees n + 1 can read record n.
    control.framesStarted.store(n + 1);
    if (control.mode == ConsumerMode::kRecordAndHold) {
        // Frame 0 is let go once framesReleased reaches 1. The stop flag also ends the wait, or
        // Stop() would hang on a held frame.
        while (control.framesReleased.load() <= n && control.stop.load() == 0) {
            usleep(1000);
        }
    } else if (control.mode == ConsumerMode::kPipeline) {
        ProcessFrame(frame, context, results, holdSeconds, sensitivity, zones, clearMask);
    }
    control.framesDone.store(n + 1);
}

PipelineContext childContext;

[[noreturn]] void RunConsumer(int segmentId, ConsumerControl* control) {
    childControl = control;
    FrameExchange* exchange = MapFrameExchange(segmentId);
    if (exchange == nullptr) {
        _exit(3);
    }
    InitPipeline(childContext);
    childContext.tracking.clock = ChildClock;
    LoopControl loop;
    loop.stop = ChildShouldStop;
    loop.user = control;
    loop.process = RecordFrame;
    RunFrameLoop(childContext, exchange, loop);
    // _exit skips the exit handlers and the stdio buffers inherited from the test process.
    _exit(0);
}

}  // namespace

ConsumerProcess::ConsumerProcess(int segmentId, ConsumerMode mode) {
    void* shared = mmap(nullptr, sizeof(ConsumerControl), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return;
    }
    control = new (shared) ConsumerControl;
    // The mode is not atomic, so it is set before the fork.
    control->mode = mode;
    pid = fork();
    if (pid == 0) {
        RunConsumer(segmentId, control);
    }
}

bool ConsumerProcess::WaitStarted(const FrameExchange* exchange) {
    // Only the consumer writes 2 into the two unused state bytes.
    return WaitFor([&] { return LoadSlotState(exchange, 7) == kSlotFree; });
}

int ConsumerProcess::Stop() {
    if (pid <= 0) {
        return -1;
    }
    // The flag must go up before the blocking waitpid. Clearing pid afterwards makes a second
    // call, such as the destructor's, return -1 at once. Death by signal 9 reports 137.
    control->stop.store(1);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ConsumerProcess::~ConsumerProcess() {
    Stop();
    if (control != nullptr) {
        control->~ConsumerControl();
        munmap(control, sizeof(ConsumerControl));
    }
}

void PutFrame(FrameExchange* exchange, int32_t slot, const uint8_t* pixels) {
    std::memcpy(exchange->frames[slot], pixels, UPFLOW_FRAME_BYTES);
    // Marked ready only after the pixels are in place, so the consumer is not offered a partly
    // written frame.
    StoreSlotState(exchange, slot, kSlotReady);
}

void FillFrame(FrameExchange* exchange, int32_t slot, uint8_t value) {
    std::memset(exchange->frames[slot], value, UPFLOW_FRAME_BYTES);
    StoreSlotState(exchange, slot, kSlotReady);
}

}  // namespace upflow::testing
