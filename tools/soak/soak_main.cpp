// upflow-soak: drives a running upflowd for a long time, as a capture process
// with several frames in flight would, and samples what upflowd holds: its
// memory, threads and descriptors, and the segments attached in its IPC
// namespace. scripts/soak.sh runs it; it is not part of the test run.
//
// The frames are a generated scene (objects rising and falling through a
// noisy background) of a few hundred frames, rendered once and played in a
// loop; every frame also carries its number in its first bytes, so no two
// consecutive frames are alike and every loop ends in a scene cut.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "exchange/frame_producer.h"
#include "scene/scene_generator.h"
#include "segment/existing_segment.h"

namespace {

using upflow::scene::MovingObject;
using upflow::scene::SceneSpec;

volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

// The errno of the first write of standard output that failed; the run stops
// on it: samples no one can read are no soak.
int outputError = 0;

// Flushes standard output; a failure is kept and stops the run.
void FlushOutput() {
    errno = 0;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && outputError == 0) {
        outputError = errno != 0 ? errno : EIO;
    }
}

int OutputFailure() {
    fmt::print(stderr, "upflow-soak: error: cannot write standard output: {}\n", std::strerror(outputError));
    return 1;
}

struct Bank {
    std::vector<uint8_t> frames;
    int32_t count = 0;
};

Bank RenderBank(int32_t count) {
    SceneSpec plan;
    plan.seed = 7;
    plan.noiseSigma = 2.0f;
    plan.frameCount = count;
    // Staggered objects: some rise, some fall, at different speeds.
    for (int32_t k = 0; k < 6; ++k) {
        MovingObject object;
        object.seed = static_cast<uint32_t>(11 + k);
        object.width = 24 + 6 * k;
        object.height = 40 + 5 * k;
        object.x = 20.0f + 75.0f * static_cast<float>(k);
        const bool rising = k % 2 == 0;
        object.y = rising ? 230.0f : 10.0f;
        object.vy = (rising ? -1.0f : 1.0f) * (1.5f + 0.5f * static_cast<float>(k));
        object.firstFrame = 40 * k;
        object.lastFrame = object.firstFrame + 150;
        plan.objects.push_back(object);
    }
    Bank bank;
    bank.count = count;
    bank.frames.resize(static_cast<size_t>(count) * UPFLOW_FRAME_BYTES);
    for (int32_t i = 0; i < count; ++i) {
        upflow::scene::RenderFrame(plan, i, &bank.frames[static_cast<size_t>(i) * UPFLOW_FRAME_BYTES]);
    }
    return bank;
}

struct Feeding {
    const Bank* bank = nullptr;
    int64_t every = 0;
    std::function<void(int64_t)> sample;  // every `every` frames
    int64_t lastDone = -1;
};

void Fill(uint8_t* slot, int64_t index, void* user) {
    const Bank& bank = *static_cast<Feeding*>(user)->bank;
    std::memcpy(slot, &bank.frames[static_cast<size_t>(index % bank.count) * UPFLOW_FRAME_BYTES],
                UPFLOW_FRAME_BYTES);
    std::memcpy(slot, &index, sizeof index);  // the frame's number in its first 8 pixels
}

void Done(const ResultBlock&, int64_t index, void* user) {
    Feeding& feeding = *static_cast<Feeding*>(user);
    feeding.lastDone = index;
    if ((index + 1) % feeding.every == 0) {
        feeding.sample(index + 1);
    }
}

bool Stop(void*) { return stopRequested != 0 || outputError != 0; }

// A field of /proc/PID/status in kB ("VmRSS"), or -1.
int64_t StatusField(pid_t pid, const std::string& name) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stoll(line.substr(name.size() + 1));
        }
    }
    return -1;
}

int64_t CountEntries(const std::string& folder) {
    std::error_code error;
    int64_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        ++n;
    }
    return error ? -1 : n;
}

// Segments in this IPC namespace (lines of /proc/sysvipc/shm after its header).
int64_t SegmentsInNamespace() {
    std::ifstream list("/proc/sysvipc/shm");
    int64_t lines = 0;
    for (std::string line; std::getline(list, line);) {
        ++lines;
    }
    return lines > 0 ? lines - 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Drives a running upflowd with generated frames, several in flight, and samples it", "upflow-soak");
    int64_t frames = 200000;
    int32_t depth = 6;
    int64_t every = 10000;
    pid_t pid = 0;
    double timeout = 30.0;
    app.set_version_flag("--version", std::string("upflow-soak ") + UPFLOW_VERSION);
    app.add_option("--frames", frames, "frames to hand over")->check(CLI::PositiveNumber);
    app.add_option("--in-flight", depth, "frames in flight, 1..6")->check(CLI::Range(1, 6));
    app.add_option("--sample-every", every, "frames between samples")->check(CLI::PositiveNumber);
    app.add_option("--pid", pid, "upflowd's process id, for the samples")->required();
    app.add_option("--timeout", timeout, "seconds without progress before giving up")->check(CLI::PositiveNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        errno = 0;
        const int status = app.exit(e);
        if (status == 0) {
            std::cout.flush();  // --help and --version: checked like the samples
            if (!std::cout.good()) {
                outputError = errno != 0 ? errno : EIO;
                return OutputFailure();
            }
        }
        return status;
    }

    FrameExchange* exchange = nullptr;
    try {
        exchange = upflow::tools::AttachExistingExchange(UPFLOW_EXCHANGE_KEY, upflow::tools::SegmentAccess::kReadWrite);
    } catch (const std::exception& e) {
        fmt::print(stderr, "upflow-soak: error: {}\n", e.what());
        return 1;
    }
    const int segmentId = shmget(UPFLOW_EXCHANGE_KEY, 0, 0);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    const Bank bank = RenderBank(480);
    Feeding feeding;
    feeding.bank = &bank;
    feeding.every = every;
    upflow::ProducerHooks hooks;
    hooks.fill = Fill;
    hooks.done = Done;
    hooks.stop = Stop;
    hooks.user = &feeding;
    upflow::ProducerRun run;

    const auto start = std::chrono::steady_clock::now();
    auto sample = [&](int64_t done) {
        shmid_ds info{};
        const bool known = segmentId != -1 && shmctl(segmentId, IPC_STAT, &info) == 0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fmt::print("{{\"frames\":{},\"seconds\":{:.1f},\"fps\":{:.0f},\"rssKiB\":{},\"hwmKiB\":{},\"threads\":{},"
                   "\"descriptors\":{},\"segments\":{},\"attached\":{},\"restarts\":{},\"resent\":{}}}\n",
                   done, seconds, seconds > 0 ? static_cast<double>(done) / seconds : 0.0, StatusField(pid, "VmRSS"),
                   StatusField(pid, "VmHWM"), StatusField(pid, "Threads"), CountEntries(fmt::format("/proc/{}/fd", pid)),
                   SegmentsInNamespace(), known ? static_cast<int64_t>(info.shm_nattch) : -1, run.restarts,
                   run.framesResent);
        FlushOutput();
    };
    feeding.sample = sample;
    sample(0);
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
    upflow::ProducerSession session;
    upflow::ProducerEnd end = upflow::JoinExchange(session, exchange, hooks, limit);
    if (end == upflow::ProducerEnd::kDone) {
        end = upflow::ProduceFrames(session, frames, depth, hooks, limit, run);
    }
    upflow::LeaveExchange(session);
    if (frames % every != 0 && outputError == 0) {
        sample(session.done);
    }
    if (outputError != 0) {
        return OutputFailure();
    }
    switch (end) {
    case upflow::ProducerEnd::kDone:
        return feeding.lastDone == frames - 1 ? 0 : 1;
    case upflow::ProducerEnd::kStopped:
        return 130;
    case upflow::ProducerEnd::kNoProgress:
        fmt::print(stderr, "upflow-soak: error: upflowd handed no frame back within {} s\n", timeout);
        return 3;
    }
    return 1;
}
