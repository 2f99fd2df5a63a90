#include "run/tool_run.h"

#include <CLI/CLI.hpp>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/byte_input.h"
#include "output/annotation.h"
#include "output/progress.h"
#include "run/event_outputs.h"
#include "base/tool_error.h"
#include "scene/scene_generator.h"

namespace upflow::tools {
namespace {

volatile sig_atomic_t interrupted = 0;
std::atomic<bool> stopRequested{false};

void OnSignal(int) { interrupted = 1; }

}  // namespace

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking open or read returns EINTR, and the input
    // asks the flag instead of waiting on (a FIFO may never be written).
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // By default SIGPIPE would kill the process during the write, before CheckStandardOutput could
    // see EPIPE.
    signal(SIGPIPE, SIG_IGN);
    SetReadInterruptCheck(Interrupted);
}

bool Interrupted() { return interrupted != 0 || stopRequested.load(std::memory_order_relaxed); }

bool SignalReceived() { return interrupted != 0; }

void RequestStop() { stopRequested.store(true, std::memory_order_relaxed); }

void CheckStandardOutput() {
    // The stream's last operation was the flush that failed, so errno still
    // holds the reason the write failed.
    const int error = errno;
    if (std::cout.good()) {
        return;
    }
    if (error == EPIPE) {
        // The empty message is never printed: ToolMain recognises the status and returns it in
        // silence.
        throw ToolError("", kExitOutputClosed);
    }
    throw ToolError("cannot write standard output: " + ErrnoText(error));
}

namespace {

// The event outputs of a run whose options ToolMain() has checked.
EventOutputConfig EventOutputsOf(const RunOptions& options) {
    EventOutputConfig config;
    config.eventsOnly = options.eventsOnly;
    config.cameraId = options.cameraId;
    if (!options.snapshots.empty()) {
        config.snapshotFolder = options.snapshots;
        config.snapshotFormat = ParseSnapshotFormat(options.snapshotFormat);
    }
    config.mqtt = options.mqttConfig;
    return config;
}

int RunStartedFrames(const std::string& tool, const RunOptions& options, FrameSource& source,
                     FrameBackend& backend, const RunDescription& run, const std::vector<ExclusionZone>& zones,
                     EventOutputs& outputs, int64_t& index, Annotator* annotator) {
    // A live stream that comes back after more than the hold time finds its
    // objects' hold run out: those that leave then leave for the gap.
    bool afterLongGap = false;
    source.SetEventHandler([&](const SourceEvent& event) {
        outputs.writer().Source(event);
        if (event.state == SourceEvent::State::kReconnected && event.gapSeconds > options.parameters.holdSeconds) {
            afterLongGap = true;
        }
    });
    const bool barWanted = !options.noProgress && ProgressBar::CanShow();
    ProgressBar progress(barWanted ? run.frames : std::nullopt, barWanted);
    std::vector<uint8_t> frame(UPFLOW_FRAME_BYTES);
    FrameResult result;
    while (!Interrupted()) {
        try {
            if (!source.Next(frame.data())) {
                break;
            }
            backend.Process(frame.data(), index, result);
        } catch (const ToolError& e) {
            if (e.status() != kExitInterrupted) {
                throw;
            }
            break;  // a signal while waiting on input or on the frame: end with complete outputs
        }
        OutputFrame at;
        at.index = index;
        at.time = result.time;
        at.clock = result.clock;
        at.unixTime = result.unixTime;
        at.zones = zones;
        at.pixels = [&] { return frame.data(); };
        if (afterLongGap) {
            at.leaveReason = "gap";
            afterLongGap = false;
        }
        outputs.Frame(result.results, at);
        if (annotator) {
            annotator->AddFrame(frame.data(), index, outputs.objects(), zones);
        }
        ++index;
        progress.Update(index);
    }
    progress.Finish();
    // A loop that a failure elsewhere stopped ends with that failure.
    outputs.CheckConnections();
    if (annotator) {
        annotator->Finish();
    }
    const bool stopped = Interrupted();
    if (index == 0 && !stopped) {
        throw ToolError("no frames in " + source.Describe());
    }
    // A source that declared its length and gave fewer frames was cut short
    // (a truncated video decodes up to the damage, and ffmpeg exits 0).
    std::optional<int64_t> expected;
    if (!stopped && run.frames && index < *run.frames) {
        expected = run.frames;
        std::cerr << tool << ": warning: the input ended early, after " << index << " of " << *run.frames
                  << " frames\n";
    }
    outputs.LetGo("shutdown");
    outputs.End(index, stopped, std::nullopt, expected);
    return stopped ? kExitInterrupted : kExitOk;
}

}  // namespace

int RunFrames(const std::string& tool, const RunOptions& options, FrameSource& source,
              FrameBackend& backend, std::ostream& out) {
    const std::span<const ExclusionZone> enabled = options.parameters.EnabledZones();
    std::vector<ExclusionZone> zones(enabled.begin(), enabled.end());
    RunDescription run;
    run.tool = tool;
    run.source = source.Describe();
    run.frames = source.FrameCount();
    run.holdSeconds = options.parameters.holdSeconds;
    run.sensitivity = options.parameters.sensitivity;
    run.clearMask = options.parameters.clearMask;
    run.zones = zones;
    run.fps = backend.Fps();
    if (run.fps) {
        run.fpsFrom = options.fpsGiven ? "option" : source.FrameRate() ? "source" : "default";
    }

    std::unique_ptr<Annotator> annotator;
    if (!options.annotate.empty()) {
        // A feed without --fps has no pace of its own; the clip keeps the
        // source's rate then.
        annotator = std::make_unique<Annotator>(
            options.annotate, backend.Fps().value_or(source.FrameRate().value_or(kDefaultFps)));
    }
    EventOutputs outputs(tool, out, EventOutputsOf(options));
    outputs.Start(run);
    int64_t index = 0;
    // Once the start line is out, every run ends with an end line; one that
    // fails says why in it.
    try {
        return RunStartedFrames(tool, options, source, backend, run, zones, outputs, index, annotator.get());
    } catch (const ToolError& e) {
        if (e.status() == kExitOutputClosed || !std::cout.good()) {
            throw;
        }
        outputs.EndWithError(index, e.what());
        throw;
    }
}


namespace {

// The options of `app` as JSON Lines, in the order they were added: the one
// statement of each option that the manual pages and the tools' README are
// generated from (scripts/option-docs.py), so that none of them can drift
// from the program.
void DescribeOptions(const CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional() || option->get_group().empty()) {
            continue;  // the input is described with the inputs; hidden options are for tools
        }
        nlohmann::json names = nlohmann::json::array();
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        const bool takesValue = option->get_expected_max() > 0 && !option->get_type_name().empty();
        nlohmann::json line = {{"names", names},
                               {"value", takesValue ? option->get_type_name() : ""},
                               {"optionalValue", takesValue && option->get_expected_min() == 0},
                               {"default", option->get_default_str()},
                               {"text", option->get_description()}};
        std::cout << line.dump() << '\n';
    }
}

}  // namespace

void SetUpCommandLine(CLI::App& app, const std::string& tool) {
    app.set_version_flag("--version", tool + " " + UPFLOW_VERSION);
    app.add_flag_callback(
           "--describe-options",
           [&app] {
               DescribeOptions(app);
               throw CLI::Success();
           },
           "The options as JSON Lines, for the manual pages")
        ->group("");
    app.failure_message([tool](const CLI::App*, const CLI::Error& e) {
        return tool + ": error: " + e.what() + "\nRun with --help for more information.\n";
    });
}

int RunCommandLine(CLI::App& app, int argc, char** argv, const std::string& tool, const std::function<int()>& body) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end the parse too, with exit code 0; what they
        // print is checked like every other output (a full disk is no answer).
        errno = 0;
        app.exit(e);
        if (e.get_exit_code() != 0) {
            return kExitUsage;
        }
        std::cout.flush();
        try {
            CheckStandardOutput();
        } catch (const ToolError& failure) {
            if (failure.status() != kExitOutputClosed) {
                std::cerr << tool << ": error: " << failure.what() << '\n';
            }
            return failure.status();
        }
        return kExitOk;
    }
    try {
        return body();
    } catch (const ToolError& e) {
        if (e.status() == kExitOutputClosed) {
            return e.status();  // quietly, as cat does
        }
        std::cout.flush();
        std::cerr << tool << ": error: " << e.what() << '\n';
        if (e.status() == kExitUsage) {
            std::cerr << "Run with --help for more information.\n";
        }
        return e.status();
    } catch (const std::exception& e) {
        std::cerr << tool << ": error: " << e.what() << '\n';
        return kExitFailure;
    }
}

int ToolMain(int argc, char** argv, const ToolDefinition& tool) {
    CLI::App app(tool.description, tool.name);
    SetUpCommandLine(app, tool.name);
    RunOptions options;
    AddRunOptions(app, options);
    if (tool.addOptions) {
        tool.addOptions(app);
    }
    std::string scenes;
    for (std::string_view n : scene::BuiltinSceneNames()) {
        scenes += (scenes.empty() ? "" : ", ") + std::string(n);
    }
    app.footer(std::string("\n") + kInputHelp + scenes + "\n" + kOutputHelp);
    return RunCommandLine(app, argc, argv, tool.name, [&] {
        ValidateRunOptions(options);
        options.source.stream.tool = tool.name;
        const EventOutputConfig outputs = ResolveEventOutputs(tool.name, options);
        options.mqttConfig = outputs.mqtt;
        options.cameraId = outputs.cameraId;
        InstallSignalHandlers();
        return tool.run(options);
    });
}

}  // namespace upflow::tools
