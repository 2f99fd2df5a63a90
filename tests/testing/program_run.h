// The project's programs (upflowd, upflow-feed) started as children of a test,
// in an IPC namespace of the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <upflow/frame_exchange.h>

namespace upflow::testing {

// Moves this process (and the children it starts from now on) into a new,
// empty IPC namespace, so the production key can be used without touching the
// machine's segment. False when not permitted (not root).
bool EnterPrivateIpcNamespace();

// The path of a program of this build (in a cross build, its launcher
// through the emulator; see tests/CMakeLists.txt).
std::string ProgramPath(const std::string& name);

// A started program; its standard output and error go to files of its own.
// The destructor kills and reaps it if it still runs.
class ProgramRun {
public:
    explicit ProgramRun(const std::vector<std::string>& argv, const std::string& stdinPath = "");
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Exit status (128 + signal for a signal) once it has ended within
    // `timeout`; nothing while it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    bool Running();
    void Signal(int signal);
    std::string Out() const;
    std::string Err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string dir_;
};

// The production-key segment of the current IPC namespace: created (zeroed)
// and mapped here, or mapped once it exists within `timeout`; nullptr else.
FrameExchange* CreateExchange();
FrameExchange* WaitForExchange(std::chrono::milliseconds timeout);

// Generous limits for events: tests run on busy machines and under emulation.
inline constexpr std::chrono::milliseconds kEventTimeout{30000};

}  // namespace upflow::testing
