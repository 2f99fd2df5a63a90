// A frame exchange of the test's own (a private System V segment, never the
// production key) and a consumer process that runs the real frame loop on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <upflow/frame_exchange.h>

namespace upflow::testing {

// Polls `done` until it holds or the timeout passes; true when it held.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A private segment of the exchange's size, mapped here and removed (once
// every process has detached) when the object goes.
struct PrivateExchange {
    PrivateExchange();
    ~PrivateExchange();
    PrivateExchange(const PrivateExchange&) = delete;
    PrivateExchange& operator=(const PrivateExchange&) = delete;

    int id = -1;
    FrameExchange* exchange = nullptr;
};

// What the consumer process records of every frame it is handed.
struct FrameRecord {
    int32_t slot;               // which slot's frame it was (by address)
    uint8_t firstByte;          // the frame's first pixel, to tell frames apart
    uint8_t holdSeconds;
    uint8_t sensitivity;
    uint8_t clearMask;
};

enum class ConsumerMode : int32_t {
    kRecord,          // record the call, process nothing
    kRecordAndHold,   // record, then wait until the test lets the frame go
    kPipeline,        // run the real per-frame pipeline
};

// Shared between the test and the consumer process (anonymous shared memory).
struct ConsumerControl {
    std::atomic<int32_t> stop{0};
    std::atomic<int32_t> framesStarted{0};
    std::atomic<int32_t> framesReleased{0};  // kRecordAndHold: frames the test let go
    std::atomic<int32_t> framesDone{0};
    ConsumerMode mode = ConsumerMode::kRecord;
    std::atomic<int32_t> clockSeconds{1000};  // the consumer's clock in kPipeline mode
    FrameRecord records[256];
};

// Forks a consumer that maps the segment, runs the frame loop on it until
// told to stop and exits. The destructor stops and reaps it.
struct ConsumerProcess {
    ConsumerProcess(int segmentId, ConsumerMode mode);
    ~ConsumerProcess();
    ConsumerProcess(const ConsumerProcess&) = delete;
    ConsumerProcess& operator=(const ConsumerProcess&) = delete;

    // Waits until the consumer has reset the state bytes (it has started).
    bool WaitStarted(const FrameExchange* exchange);
    // Stops the consumer; returns its exit status (0 on a clean stop).
    int Stop();

    ConsumerControl* control = nullptr;
    pid_t pid = -1;
};

// Producer side of the protocol, as a capture process does it.
void PutFrame(FrameExchange* exchange, int32_t slot, const uint8_t* pixels);
void FillFrame(FrameExchange* exchange, int32_t slot, uint8_t value);

}  // namespace upflow::testing
