// The frame loop both tools share: frames from a source go through a
// backend (the segment and upflowd, or the pipeline in process), and the
// published objects go to the JSON Lines output, the annotated output and the
// progress bar. The two programs differ only in their backend.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

#include <upflow/frame_exchange.h>

#include "input/frame_source.h"
#include "run/run_options.h"

namespace CLI {
class App;
}

namespace upflow::tools {

// The frame rate assumed when neither --fps nor the source gives one.
inline constexpr double kDefaultFps = 25.0;

struct FrameResult {
    ResultBlock results{};  // what was published for the frame
    double time = 0.0;      // seconds since the first frame
    int64_t clock = 0;      // the pipeline's wall-clock second for the frame
    double unixTime = 0.0;  // the frame's time in seconds since 1970 (replay: its own clock)
};

class FrameBackend {
public:
    virtual ~FrameBackend() = default;
    // Runs the pipeline on frame `index` and reports what it published.
    virtual void Process(const uint8_t* frame, int64_t index, FrameResult& out) = 0;
    // The frame rate to report and to encode annotated output with, if known.
    virtual std::optional<double> Fps() const = 0;
};

// Runs every frame of `source` through `backend`, the JSON Lines going to
// `out`. Returns the exit status. Exceptions other than ToolError that the
// backend throws pass through (the studio cancels a run that way).
int RunFrames(const std::string& tool, const RunOptions& options, FrameSource& source,
              FrameBackend& backend, std::ostream& out = std::cout);

// SIGINT and SIGTERM set a flag that the loops test between frames, so that a
// run ends with its outputs complete; SIGPIPE is ignored (a gone reader shows
// as a write error).
void InstallSignalHandlers();
// True after a signal, or after RequestStop(): every wait of the tools asks it.
bool Interrupted();
// Ends the waits as a signal does, for a failure found on another thread (the
// MQTT timeout passing while no frame comes); the failure itself is then
// thrown by whoever holds it. Safe from any thread.
void RequestStop();
// Whether a signal (not RequestStop()) ended the waits.
bool SignalReceived();

// Called after each write of standard output, with errno cleared before it.
// A reader that has gone (EPIPE) throws ToolError(kExitOutputClosed) with no
// message, to end the run quietly; any other failure throws ToolError("cannot
// write standard output: <reason>").
void CheckStandardOutput();

struct ToolDefinition {
    std::string name;
    std::string description;
    // Adds the tool's own options.
    std::function<void(CLI::App&)> addOptions;
    // Runs the tool once the shared options are checked; returns the status.
    std::function<int(RunOptions&)> run;
};

// What every tool's command line shares: --version prints "<tool> <version>"
// on standard output, and a command line the parser rejects is reported as
// "<tool>: error: ..." like every other error of the tool, so a message in a
// log or a pipeline says which program wrote it.
void SetUpCommandLine(CLI::App& app, const std::string& tool);

// What every tool's main does once its options are on `app` (set up with
// SetUpCommandLine()): parses the command line (--help and --version answer
// and return 0, a rejected one returns kExitUsage), then runs `body` and
// turns every error it throws into a message on standard error ("<tool>:
// error: ...", with a pointer to --help for a usage error) and the error's
// exit status; a reader of standard output that has gone ends it quietly.
int RunCommandLine(CLI::App& app, int argc, char** argv, const std::string& tool, const std::function<int()>& body);

// Parses the command line, checks it, runs the tool and turns every error
// into a message on standard error ("<tool>: error: ...") and an exit status.
int ToolMain(int argc, char** argv, const ToolDefinition& tool);

}  // namespace upflow::tools
