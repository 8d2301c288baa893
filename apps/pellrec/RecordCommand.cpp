#include "RecordCommand.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include <thread>

#include "AppSetup.h"
#include "EventLog.h"
#include "FrameWriter.h"
#include "PathChecks.h"
#include "Recording.h"
#include "Signals.h"
#include "Terminal.h"
#include "TestHooks.h"
#include "av/config/AudioPlatform.h"
#if PELLREC_HAVE_VOICE
#include "VoiceGate.h"
#endif

namespace pellrec {

namespace {

using namespace std::chrono_literals;

// How often the meter is redrawn on a terminal. Otherwise the main loop sleeps until it is woken.
constexpr auto kMeterTick = 50ms;
// How much audio a file output is written in at a time.
constexpr double kBatchSeconds = 0.2;
// ... and from a source on no clock (an unpaced file), which waits for the writer: each wake-up
// of the writer is one of the capture thread's too, and the frames held meanwhile cost memory.
constexpr double kUnpacedBatchSeconds = 10;
// Frames the recording holds for a writer that is behind: about 50 s of 40 ms frames, room for a
// disk that stalls for a long moment.
constexpr std::size_t kRecordingQueueFrames = 1280;
// How long after a signal the module's stop and the writer may take before the run is finished
// without them, so that the process is gone within 500 ms: a source blocked in a read (a FIFO
// nobody writes, a stalled network file) or in opening, or an output nobody reads, must not hold
// the user's recording hostage.
constexpr auto kStopBound = 400ms;

enum class Ending { Duration, Silence, Signal, Error, SourceEnded, SourceFailed, OutputClosed, OutputFailed };

// A run refused before it started, with the exit code that says why.
struct Refusal {
    std::string message;
    int code = kExitFailure;
};

// pellrec-YYYYMMDD-HHMMSS.wav in the current directory, with -2, -3... when that is taken. The
// name is claimed by creating the file exclusively, so recorders started together in one
// directory never share one.
pell::Result<std::unique_ptr<AudioOutput>, OpenError> openDefaultOutput(int sampleRate, OutputOptions options) {
    options.exclusive = true;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = std::string("pellrec-") + stamp;
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base + ".wav" : base + "-" + std::to_string(n) + ".wav";
        auto output = AudioOutput::open(name, OutputKind::Wav, sampleRate, options);
        if (!output && output.error().exists && n < 100000) continue;
        return output;
    }
}

struct Run {
    std::shared_ptr<Terminal> terminal;
    std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
    std::shared_ptr<EventLog> events;
    std::shared_ptr<FrameWriter> writer;
    std::unique_ptr<Recording> recording;  // once the module has taken the start; it finishes the writer
    Waking waking;
#if PELLREC_HAVE_VOICE
    std::shared_ptr<VoiceGate> voice;  // the voice stage and speech gate, when asked for
#endif
    double rate = 0;
};

bool silenceReached(const Run& run) {
#if PELLREC_HAVE_VOICE
    return run.voice && run.voice->silenceReached();
#else
    (void)run;
    return false;
#endif
}

Ending waitForEnd(const Run& run, int* signal) {
    // Frames come less often than the meter redraws: it holds the last levels in between.
    Levels levels;
    const auto tick = run.terminal->live() ? std::optional(kMeterTick) : std::nullopt;
    for (;;) {
        if ((*signal = StopSignals::wait(*run.wakeup, tick)) != 0) return Ending::Signal;
        // Taken before looking: a post from here on wakes the next wait.
        run.wakeup->clear();
        if (run.recording->hasFailed()) return Ending::Error;
        if (run.writer->failed()) return run.writer->failure().readerGone ? Ending::OutputClosed : Ending::OutputFailed;
        if (run.writer->limitReached()) return Ending::Duration;
        if (silenceReached(run)) return Ending::Silence;
        // The end of a source comes after its last frame, which the writer has been handed.
        if (const auto end = run.recording->sourceEnd())
            return end->reason == pell::host::EndReason::SourceFailed ? Ending::SourceFailed : Ending::SourceEnded;
        if (!tick || !run.recording->hasStarted()) continue;
        if (auto latest = run.writer->meter().take()) levels = *latest;
        run.terminal->status(meterLine(static_cast<double>(run.writer->samples()) / run.rate, levels, run.writer->frames()));
    }
}

std::string howItEnded(Ending ending, int signal, const Run& run) {
    switch (ending) {
        case Ending::Duration: return "duration reached";
        case Ending::Silence: return "silence reached";
        case Ending::Signal: return std::string("stopped by ") + signalName(signal);
        case Ending::SourceEnded: return "the source ended (" + run.recording->sourceEnd()->why + ")";
        case Ending::SourceFailed: return "the source failed";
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

std::string milliseconds(double seconds) { return number(seconds * 1000, "%.0f") + " ms"; }

void printSummary(const Run& run, Ending ending, int signal) {
    const double seconds = static_cast<double>(run.writer->samples()) / run.rate;
    const Recording& recording = *run.recording;
    const double hardwareRate = recording.hardwareRate();
    // A file that was there before is not touched until the first audio comes.
    if (run.writer->bytesWritten() == 0 && run.writer->where() != "standard output")
        run.terminal->info("pellrec: nothing recorded; " + shownPath(run.writer->where()) + " was left as it was (" + howItEnded(ending, signal, run) + ")");
    else
        run.terminal->info("pellrec: saved " + number(seconds, "%.3f") + " s to " + shownPath(run.writer->where()) + " (" +
                           howItEnded(ending, signal, run) + ")");
    run.terminal->info("  device:         " + (recording.deviceDescription().empty() ? std::string("unknown") : recording.deviceDescription()));
    run.terminal->info("  hardware rate:  " + number(hardwareRate, "%.0f") + " Hz");
    run.terminal->info("  frames:         " + std::to_string(run.writer->frames()) + " (" + std::to_string(run.writer->samples()) +
                       " samples at " + number(run.rate, "%.0f") + " Hz)");
    run.terminal->info("  duration:       " + number(seconds, "%.3f") + " s");
    run.terminal->info("  bytes written:  " + std::to_string(run.writer->bytesWritten()));
    const Losses& losses = recording.losses();
    std::string queueDrops = std::to_string(losses.queueFrames);
    if (losses.queueFrames > 0)
        queueDrops += " (" + milliseconds(static_cast<double>(losses.queueSamples) / run.rate) + " of audio: the output could not keep up)";
    run.terminal->info("  dropped frames: " + queueDrops);
    std::string captureDrops = std::to_string(losses.captureFrames) + " device frames";
    if (losses.captureFrames > 0)
        captureDrops += " (" + milliseconds(losses.captureMilliseconds / 1000) +
                        " of audio the capture ring had no room for: it came faster than the recorder took it, as after a stalled server catches up or when the recorder is starved of CPU)";
    run.terminal->info("  capture drops:  " + captureDrops);
    const Interruptions& told = recording.interruptions();
    std::string gaps = std::to_string(told.gaps);
    if (told.gaps > 0)
        gaps += " (" + std::to_string(told.gapFrames) + " device frames, " + milliseconds(told.gapMilliseconds / 1000) +
                " of device time not captured)";
    run.terminal->info("  gaps:           " + gaps);
    std::string changes = std::to_string(told.deviceChanges);
    if (const auto& last = told.lastChange)
        changes += " (last: " + last->device.description + " at " + number(last->device.sampleRate, "%.0f") + " Hz, " +
                   std::to_string(last->device.channelCount) + (last->device.channelCount == 1 ? " channel" : " channels") + ", " +
                   last->why + ")";
    run.terminal->info("  device changes: " + changes);
#if PELLREC_HAVE_VOICE
    if (run.voice) run.terminal->info("  voice:          " + run.voice->description());
#endif
}

// Stops the recording on a thread of its own, so that a stop stuck behind a blocked source
// cannot keep the run from finishing; false when it did not return by the deadline.
bool stopBy(Recording& recording, std::chrono::steady_clock::time_point deadline) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper;
    try {
        // The recording outlives a stopper left behind: the run then exits without destroying it.
        stopper = std::thread([done, &recording] {
            recording.stop();
            done->store(true);
            done->notify_all();
        });
    } catch (const std::system_error&) {
        recording.stop();
        return true;
    }
    while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (done->load()) {
        stopper.join();
        return true;
    }
    stopper.detach();
    return false;
}

// Waits for the writer to write what it holds: without a bound while no signal has come (a slow
// reader of a source that waited for it must get everything), and until *stopDeadline once one
// has, which it sets when a signal comes meanwhile. Whether everything was written.
bool waitWritten(FrameWriter& writer, std::optional<std::chrono::steady_clock::time_point>& stopDeadline, int& signal) {
    while (!stopDeadline) {
        if (writer.waitWritten(std::chrono::steady_clock::now() + kMeterTick)) return true;
        if ((signal = StopSignals::wait(0ms)) != 0) stopDeadline = std::chrono::steady_clock::now() + kStopBound;
    }
    return writer.waitWritten(*stopDeadline);
}

// What was lost, for the one line that is printed whatever -q says; empty when nothing was.
std::string lossLine(const Losses& losses, double rate) {
    std::string lost;
    if (losses.queueFrames > 0)
        lost += milliseconds(static_cast<double>(losses.queueSamples) / rate) + " the output could not keep up with";
    if (losses.captureFrames > 0)
        lost += std::string(lost.empty() ? "" : ", and ") + milliseconds(losses.captureMilliseconds / 1000) + " the capture ring had no room for";
    return lost.empty() ? lost : "pellrec: audio was lost: " + lost + " (exit status 3)";
}

// Everything that can fail before the module is asked to start; an error leaves nothing behind.
pell::Result<Run, Refusal> prepare(const RecordOptions& options, const pell::host::Module& module, std::shared_ptr<Terminal> terminal) {
    Run run;
    run.terminal = terminal;
    if (options.rate)
        if (auto set = module.setTargetSampleRate(*options.rate); !set) return Refusal{set.error().text};
    run.rate = module.targetSampleRate();
    if (!(run.rate >= 1 && run.rate <= 384000 && run.rate == std::floor(run.rate)))
        return Refusal{"the module's target rate " + number(run.rate, "%g") + " Hz cannot be written to a file"};
    std::optional<std::uint64_t> limit;
    if (options.seconds) {
        limit = static_cast<std::uint64_t>(std::llround(*options.seconds * run.rate));
        if (*limit == 0)
            return Refusal{"-d " + number(*options.seconds, "%g") + " is less than one sample at " + number(run.rate, "%.0f") + " Hz", kExitUsage};
    }

    auto output = options.output ? AudioOutput::open(*options.output, options.outputKind, static_cast<int>(run.rate), outputOptionsFor(options))
                                 : openDefaultOutput(static_cast<int>(run.rate), outputOptionsFor(options));
    if (!output) return Refusal{output.error().message};
    auto& opened = output.value();
    if (options.events) {
        auto events = EventLog::open(*options.events);
        if (!events) {
            opened->discard();
            return Refusal{events.error()};
        }
        run.events = std::move(events).value();
    }
    FrameWriter::Options writing{.sampleLimit = limit, .wakeup = run.wakeup, .measureLevels = run.terminal->live()};
    // Files that nobody reads as they grow are written in batches; a pipe's reader or the
    // terminal's meter gets every frame as it comes. The frame that reaches the duration is
    // written at once either way.
    const bool batched = !run.terminal->live() && (!options.output || isRegularFile(*options.output)) &&
                         (!options.events || isRegularFile(*options.events));
    if (batched)
        run.waking = {.samples = static_cast<std::uint64_t>(run.rate * kBatchSeconds), .everyFrameFrom = limit,
                      .unpacedSamples = static_cast<std::uint64_t>(run.rate * kUnpacedBatchSeconds)};
    if (options.voice.any()) {
#if PELLREC_HAVE_VOICE
        auto gate = VoiceGate::create(options.voice, static_cast<int>(run.rate), run.terminal, run.wakeup);
        if (!gate) {
            opened->discard();
            return Refusal{gate.error()};
        }
        run.voice = std::move(gate).value();
        writing.process = [voice = run.voice](std::span<const std::uint8_t> frame) { return voice->process(frame); };
#else
        opened->discard();
        return Refusal{"this pellrec was built without the voice stage (webrtc-audio-processing)", kExitUsage};
#endif
    }
    run.writer = std::make_shared<FrameWriter>(std::move(opened), run.events.get(), writing);
    return run;
}

// The files the run names must be three different ones; checked before anything is opened.
std::optional<std::string> pathConflict(const RecordOptions& options) {
    const auto source = av::AudioPlatform::shared().settings().sourceFile();
    return conflictingPaths({options.output, options.events, source ? std::optional(source->string()) : std::nullopt});
}

// How a run ended, once its source has been stopped and its output finished.
struct RunOutcome {
    Ending ending = Ending::Error;
    int signal = 0;        // the signal that ended it
    int lateSignal = 0;    // a signal that came while the output took its last frames
    bool stopped = false;  // the source stopped within kStopBound
    bool written = false;  // the output took its last frames within kStopBound
    std::optional<std::string> finishError;
    std::optional<std::string> eventsError;
};

// The exit code of a finished run, with a status line for each thing that went wrong.
int exitCodeOf(const Run& run, const RunOutcome& outcome) {
    int code = kExitOk;
    if (outcome.ending == Ending::Error || !run.recording->hasStarted()) code = kExitFailure;
    if (outcome.ending == Ending::Signal && !run.recording->hasStarted()) {
        run.terminal->line(std::string("pellrec: interrupted by ") + signalName(outcome.signal) + " before the recording started");
        code = exitCodeFor(outcome.signal);
    }
    if (outcome.ending == Ending::SourceFailed) {
        run.terminal->line("pellrec: the source failed: " + run.recording->sourceEnd()->why);
        code = kExitFailure;
    }
    if (outcome.ending == Ending::OutputFailed) {
        run.terminal->line("pellrec: " + run.writer->failure().message);
        code = kExitFailure;
    }
    if (outcome.finishError) {
        run.terminal->line("pellrec: " + *outcome.finishError);
        code = kExitFailure;
    }
    if (outcome.eventsError) {
        run.terminal->line("pellrec: " + *outcome.eventsError);
        code = kExitFailure;
    }
    if (!outcome.stopped) run.terminal->line("pellrec: the source did not stop within " + milliseconds(std::chrono::duration<double>(kStopBound).count()) +
                                             "; the recording was finished without it");
    if (!outcome.written) {
        // What reached the output stands; the rest is not written, and the status says why.
        const int by = outcome.ending == Ending::Signal ? outcome.signal : outcome.lateSignal;
        run.terminal->line("pellrec: " + run.writer->where() + " did not take the last " +
                           std::to_string(run.writer->unwritten() + run.recording->queuedFrames()) +
                           " frames within " + milliseconds(std::chrono::duration<double>(kStopBound).count()) + " of " + signalName(by) +
                           "; stopped without them (what was written stands)");
        code = exitCodeFor(by);
    }
    if (const std::string lost = lossLine(run.recording->losses(), run.rate); !lost.empty()) {
        run.terminal->line(lost);
        if (code == kExitOk) code = kExitLossy;
    }
    return code;
}

// A run whose recording never began: the output is removed, and the reason told.
int abandonBeforeStart(Run& run, int code) {
    run.writer->finish();
    run.writer->discardOutput();
    if (run.events) run.events->close();
    return code;
}

}  // namespace

void exitNow(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

int runRecord(const RecordOptions& options) {
    // Before the load: loading the module writes platform log lines.
    auto terminal = std::make_shared<Terminal>(Terminal::stderrIsTerminal() && !options.quiet, options.quiet);
    routeLogs(terminal, options.verbose);
    applySettings(options.device, options.permission, options.serverTimeout, options.noFallback, options.reconnect, options.relaxedLatency);
    if (auto conflict = pathConflict(options)) {
        std::fprintf(stderr, "pellrec: %s\n", conflict->c_str());
        return kExitUsage;
    }
    // The module beside the host library, as installed and as built, unless PELL_MODULE_PATH names one.
    auto module = pell::host::Module::load();
    if (!module) return fail(module.error().text);
    if (options.verbose) terminal->line("pellrec: module loaded from " + module->path().string());
    auto prepared = prepare(options, *module, terminal);
    if (!prepared) {
        std::fprintf(stderr, "pellrec: %s\n", prepared.error().message.c_str());
        return prepared.error().code;
    }
    Run& run = prepared.value();

    // A signal that came while the module loaded ends the run before it starts.
    if (const int early = StopSignals::wait(0ms)) {
        std::fprintf(stderr, "pellrec: interrupted by %s before the recording started\n", signalName(early));
        return abandonBeforeStart(run, exitCodeFor(early));
    }
    auto started = Recording::start(*module, {run.terminal, run.writer, run.events}, run.wakeup, kRecordingQueueFrames, run.waking,
                                    frameStallsForTests());
    if (!started) {
        run.terminal->line("pellrec: the module refused the start: " + started.error().text);
        return abandonBeforeStart(run, kExitFailure);
    }
    run.recording = std::move(started).value();

    int signal = 0;
    const Ending ending = waitForEnd(run, &signal);
    // A signal ends the run within kStopBound of its arrival, whatever the source or the output do.
    std::optional<std::chrono::steady_clock::time_point> stopDeadline;
    if (ending == Ending::Signal) stopDeadline = std::chrono::steady_clock::now() + kStopBound;

    // What came before the end goes to the writer, which then takes no more: it writes meanwhile.
    run.writer->close();
    // Once the stop returns nothing more is captured.
    const bool stopped = stopBy(*run.recording, stopDeadline.value_or(std::chrono::steady_clock::now() + kStopBound));
    run.terminal->endStatus();
    int lateSignal = 0;
    const bool written = waitWritten(*run.writer, stopDeadline, lateSignal);
    // The writer has left the reports to this thread: the last counts of what was lost are taken.
    if (written && stopped) run.recording->takeRemaining();
    if (!written) run.writer->abandon();
    const auto finishError = written ? run.writer->finish() : std::nullopt;
    const auto eventsError = run.events ? run.events->close() : std::nullopt;

    const RunOutcome outcome{ending, signal, lateSignal, stopped, written, finishError, eventsError};
    const int code = exitCodeOf(run, outcome);
    // A run that failed before any audio came leaves no file behind; an abandoned writer still
    // holds the output, so it is left as it is.
    if (code != kExitOk && code != kExitLossy && run.writer->samples() == 0 && written) {
        run.writer->discardOutput();
    } else {
        printSummary(run, ending, signal);
    }
    // Threads stuck in the source or the output would hold up the process's exit: leave without them.
    if (!stopped || !written) exitNow(code);
    return code;
}

}  // namespace pellrec
