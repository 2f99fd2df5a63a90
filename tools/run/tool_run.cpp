#include "run/tool_run.h"

#include <CLI/CLI.hpp>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "input/byte_input.h"
#include "output/annotation.h"
#include "output/progress.h"
#include "output/snapshots.h"
#include "output/result_log.h"
#include "scene/scene_generator.h"
#include "run/tool_error.h"

namespace upflow::tools {
namespace {

volatile sig_atomic_t interrupted = 0;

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
    signal(SIGPIPE, SIG_IGN);
    SetReadInterruptCheck(Interrupted);
}

bool Interrupted() { return interrupted != 0; }

int RunFrames(const std::string& tool, const RunOptions& options, FrameSource& source,
              FrameBackend& backend) {
    std::vector<ExclusionZone> zones(options.zones.begin(), options.zones.begin() + options.zoneCount);
    RunDescription run;
    run.tool = tool;
    run.source = source.Describe();
    run.frames = source.FrameCount();
    run.holdSeconds = options.holdSeconds;
    run.sensitivity = options.sensitivityLevel;
    run.clearMask = options.clearMaskBits;
    run.zones = zones;
    run.fps = backend.Fps();

    std::unique_ptr<Annotator> annotator;
    if (!options.annotate.empty()) {
        // A feed without --fps has no pace of its own; the clip keeps the
        // source's rate then.
        annotator = std::make_unique<Annotator>(
            options.annotate, backend.Fps().value_or(source.FrameRate().value_or(kDefaultFps)));
    }
    std::unique_ptr<SnapshotWriter> snapshots;
    if (!options.snapshots.empty()) {
        snapshots = std::make_unique<SnapshotWriter>(options.snapshots);
    }
    std::unique_ptr<EventPublisher> publisher;
    if (options.mqttConfig) {
        publisher = OpenMqttPublisher(*options.mqttConfig, tool);
    }
    JsonLinesWriter writer(std::cout, options.eventsOnly);
    writer.Start(run);
    const bool barWanted = !options.noProgress && ProgressBar::CanShow();
    ProgressBar progress(barWanted ? run.frames : std::nullopt, barWanted);
    ObjectIdentities identities(options.cameraId);
    std::vector<uint8_t> frame(UPFLOW_FRAME_BYTES);
    FrameResult result;
    int64_t index = 0;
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
        ObjectChanges changes = identities.Update(result.results, index, result.time, result.unixTime);
        if (snapshots) {
            for (TrackedObject& o : changes.appeared) {
                o.snapshot = snapshots->Write(frame.data(), index, o, zones);
            }
        }
        writer.Frame(index, result.time, result.clock, changes, identities.current());
        if (publisher) {
            publisher->Frame(index, result.unixTime, changes, identities.current().size());
            for (const std::string& notice : publisher->TakeNotices()) {
                writer.Notice(notice);
            }
        }
        if (annotator) {
            annotator->AddFrame(frame.data(), index, identities.current(), zones);
        }
        ++index;
        progress.Update(index);
        if (!writer.good()) {
            break;  // nobody reads our output any more
        }
    }
    progress.Finish();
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
    if (!stopped && writer.good() && run.frames && index < *run.frames) {
        expected = run.frames;
        std::cerr << tool << ": warning: the input ended early, after " << index << " of " << *run.frames
                  << " frames\n";
    }
    if (index > 0 && !identities.current().empty()) {
        writer.Shutdown(index - 1, result.time, identities.current());
        if (publisher) {
            publisher->Shutdown(index - 1, result.unixTime, identities.current());
        }
    }
    writer.End(index, identities.appearedCount(), stopped, std::nullopt, expected);
    if (publisher) {
        publisher->Finish();
    }
    return stopped ? kExitInterrupted : kExitOk;
}

int ToolMain(int argc, char** argv, const ToolDefinition& tool) {
    CLI::App app(tool.description, tool.name);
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return e.get_exit_code() == 0 ? kExitOk : kExitUsage;
    }
    try {
        ValidateRunOptions(options);
        options.mqttConfig = ResolveMqttOptions(options.mqtt, tool.name);
        options.cameraId = ResolveCameraId(options.mqtt);
        InstallSignalHandlers();
        return tool.run(options);
    } catch (const ToolError& e) {
        std::cout.flush();
        std::cerr << tool.name << ": error: " << e.what() << '\n';
        if (e.status() == kExitUsage) {
            std::cerr << "Run with --help for more information.\n";
        }
        return e.status();
    } catch (const std::exception& e) {
        std::cerr << tool.name << ": error: " << e.what() << '\n';
        return kExitFailure;
    }
}

}  // namespace upflow::tools
