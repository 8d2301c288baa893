#include "RecordCommand.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "AppSetup.h"
#include "DeviceWatch.h"
#include "EventLog.h"
#include "FrameWriter.h"
#include "ModuleLoader.h"
#include "Recording.h"
#include "ScriptHandles.h"
#include "Signals.h"
#include "Terminal.h"

namespace pellrec {

namespace {

using namespace std::chrono_literals;

// How often the main loop looks at the recording and redraws the meter.
constexpr auto kTick = 50ms;
// How long a source that ended may take to hand its last blocks over.
constexpr auto kDrainTimeout = 2s;

enum class Ending { Duration, Signal, Error, SourceEnded, OutputClosed, OutputFailed };

// pellrec-YYYYMMDD-HHMMSS.wav in the current directory, with -2, -3... when that is taken.
std::string defaultOutputName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = std::string("pellrec-") + stamp + ".wav";
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(name, ec); ++n) name = std::string("pellrec-") + stamp + "-" + std::to_string(n) + ".wav";
    return name;
}

struct Run {
    std::shared_ptr<Terminal> terminal;
    std::shared_ptr<DeviceWatch> watch;
    std::shared_ptr<EventLog> events;
    std::shared_ptr<FrameWriter> writer;
    std::shared_ptr<Recording> recording;
    double rate = 0;
};

Ending waitForEnd(const Run& run, int* signal) {
    // Frames come less often than the meter redraws: it holds the last levels in between.
    Levels levels;
    for (;;) {
        if ((*signal = StopSignals::wait(kTick)) != 0) return Ending::Signal;
        if (run.recording->hasFailed()) return Ending::Error;
        if (run.writer->failed()) return run.writer->failure().readerGone ? Ending::OutputClosed : Ending::OutputFailed;
        if (run.writer->limitReached()) return Ending::Duration;
        if (run.watch->ended()) {
            run.watch->drain(kDrainTimeout);
            return Ending::SourceEnded;
        }
        if (!run.recording->hasStarted()) continue;
        if (auto latest = run.writer->meter().take()) levels = *latest;
        run.terminal->status(meterLine(static_cast<double>(run.writer->samples()) / run.rate, levels, run.writer->frames()));
    }
}

std::string howItEnded(Ending ending, int signal, const Run& run) {
    switch (ending) {
        case Ending::Duration: return "duration reached";
        case Ending::Signal: return std::string("stopped by ") + signalName(signal);
        case Ending::SourceEnded: return "the source ended (" + run.watch->endReason() + ")";
        case Ending::OutputClosed: return "the reader closed the output";
        case Ending::Error: return "stopped by an error";
        case Ending::OutputFailed: return "stopped by a write error";
    }
    return {};
}

std::string number(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Files by their absolute path: the user may not know which directory pellrec ran in.
std::string shownPath(const std::string& where) {
    if (where == "standard output") return where;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(where, ec);
    return ec ? where : absolute.lexically_normal().string();
}

void printSummary(const Run& run, Ending ending, int signal) {
    const double seconds = static_cast<double>(run.writer->samples()) / run.rate;
    const auto start = run.recording->startReport();
    const double hardwareRate = run.watch->hardwareRate() > 0 ? run.watch->hardwareRate() : (start ? start->sampleRate : 0);
    run.terminal->info("pellrec: saved " + number(seconds, "%.3f") + " s to " + shownPath(run.writer->where()) + " (" +
                       howItEnded(ending, signal, run) + ")");
    run.terminal->info("  device:         " + (run.watch->description().empty() ? std::string("unknown") : run.watch->description()));
    run.terminal->info("  hardware rate:  " + number(hardwareRate, "%.0f") + " Hz");
    run.terminal->info("  frames:         " + std::to_string(run.writer->frames()) + " (" + std::to_string(run.writer->samples()) +
                       " samples at " + number(run.rate, "%.0f") + " Hz)");
    run.terminal->info("  duration:       " + number(seconds, "%.3f") + " s");
    run.terminal->info("  bytes written:  " + std::to_string(run.writer->bytesWritten()));
    run.terminal->info("  dropped frames: " + std::to_string(run.writer->dropped()));
}

// Everything that can fail before the module is asked to start; an error leaves nothing behind.
std::variant<Run, std::string> prepare(const RecordOptions& options, const LoadedModule& module, std::shared_ptr<Terminal> terminal) {
    Run run;
    run.terminal = terminal;
    if (options.rate) module.setTargetSampleRate(*options.rate);
    run.rate = module.targetSampleRate();
    if (!(run.rate >= 1 && run.rate <= 384000 && run.rate == std::floor(run.rate)))
        return "the module's target rate " + number(run.rate, "%g") + " Hz cannot be written to a file";

    applySettings(options.device, options.permission);
    run.watch = DeviceWatch::install();

    const std::string path = options.output ? *options.output : defaultOutputName();
    auto output = AudioOutput::open(path, options.outputKind, static_cast<int>(run.rate));
    if (auto* why = std::get_if<std::string>(&output)) return *why;
    auto& opened = std::get<std::unique_ptr<AudioOutput>>(output);
    if (options.events) {
        auto events = EventLog::open(*options.events);
        if (auto* why = std::get_if<std::string>(&events)) {
            opened->discard();
            return *why;
        }
        run.events = std::move(std::get<std::unique_ptr<EventLog>>(events));
    }
    std::optional<std::uint64_t> limit;
    if (options.seconds) limit = static_cast<std::uint64_t>(std::llround(*options.seconds * run.rate));
    run.writer = std::make_shared<FrameWriter>(std::move(opened), run.events.get(), limit);
    run.recording = std::make_shared<Recording>(run.terminal, run.writer, run.events, run.watch, currentPermissionPolicy());
    return run;
}

}  // namespace

int runRecord(const RecordOptions& options) {
    // Before the load: loading the module writes platform log lines.
    auto terminal = std::make_shared<Terminal>(Terminal::stderrIsTerminal() && !options.quiet, options.quiet);
    routeLogs(terminal, options.verbose);
    auto module = LoadedModule::load();
    if (auto* why = std::get_if<std::string>(&module)) return fail(*why);
    if (options.verbose) terminal->line("pellrec: module loaded from " + std::get<LoadedModule>(module).path().string());
    auto prepared = prepare(options, std::get<LoadedModule>(module), terminal);
    if (auto* why = std::get_if<std::string>(&prepared)) return fail(*why);
    Run& run = std::get<Run>(prepared);

    auto handles = makeStartOptions(run.recording);
    if (!handles) {
        run.writer->finish();
        run.writer->discardOutput();
        return fail("cannot make the module's start options: " + handles.failure().message);
    }
    int signal = 0;
    Ending ending = Ending::Error;
    if (auto started = sendStart(*handles); !started) {
        run.terminal->line("pellrec: the module refused the start: " + started.failure().message);
    } else {
        ending = waitForEnd(run, &signal);
    }

    // Once the stop returns no frame follows; late reports of a pending start are ignored.
    sendStop();
    run.recording->close();
    run.terminal->endStatus();
    const auto finishError = run.writer->finish();
    const auto eventsError = run.events ? run.events->close() : std::nullopt;
    DeviceWatch::uninstall();

    int code = kExitOk;
    if (ending == Ending::Error || !run.recording->hasStarted()) code = kExitFailure;
    if (ending == Ending::Signal && !run.recording->hasStarted()) {
        run.terminal->line(std::string("pellrec: interrupted by ") + signalName(signal) + " before the recording started");
        code = kExitInterrupted;
    }
    if (ending == Ending::OutputFailed) {
        run.terminal->line("pellrec: " + run.writer->failure().message);
        code = kExitFailure;
    }
    if (finishError) {
        run.terminal->line("pellrec: " + *finishError);
        code = kExitFailure;
    }
    if (eventsError) {
        run.terminal->line("pellrec: " + *eventsError);
        code = kExitFailure;
    }
    // A run that failed before any audio came leaves no file behind.
    if (code != kExitOk && run.writer->samples() == 0) {
        run.writer->discardOutput();
        return code;
    }
    printSummary(run, ending, signal);
    return code;
}

}  // namespace pellrec
