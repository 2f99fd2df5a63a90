// Child processes of the tests, one harness for every suite: a program
// started and watched while the test goes on (ProgramRun), or run to its end
// (RunProcess); the project's programs found in this build, in an IPC
// namespace of the test's own where they need the segment.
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

// A started program; its standard output and error go to files of its own,
// its standard input comes from `stdinPath` (or /dev/null). argv[0] is looked
// up on PATH unless it holds a '/'; `environment` entries ("NAME=value") are
// added to, or replace, the inherited ones. The destructor kills and reaps it
// if it still runs.
class ProgramRun {
public:
    explicit ProgramRun(const std::vector<std::string>& argv, const std::string& stdinPath = "",
                        const std::vector<std::string>& environment = {});
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Exit status (128 + signal for a signal) once it has ended within
    // `timeout`; nothing while it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    // Waits for its end however long it takes (the child runs under a
    // timeout of its own) and returns its exit status.
    int Wait();
    bool Running();
    void Signal(int signal);
    std::string Out() const;
    std::string Err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string dir_;
};

// What a program run to its end said and how it ended.
struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal; -1 when it could not start
    std::string out;
    std::string err;
};

// Runs argv as ProgramRun starts it and waits for its end; a program that
// cannot be started fails the test.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinPath = "",
                         const std::vector<std::string>& environment = {});

// The production-key segment of the current IPC namespace: created (zeroed)
// and mapped here, or mapped once it exists within `timeout`; nullptr else.
FrameExchange* CreateExchange();
FrameExchange* WaitForExchange(std::chrono::milliseconds timeout);

// Generous limits for events: tests run on busy machines and under emulation.
inline constexpr std::chrono::milliseconds kEventTimeout{30000};

}  // namespace upflow::testing
