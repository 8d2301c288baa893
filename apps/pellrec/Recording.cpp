/*
 * Runs one capture through the module and turns its reports into stored state, event log records,
 * terminal lines and wake-ups. start asks the module to record and then starts the writer on the
 * new object. deliverReady hands each waiting report to its method here, on the calling thread,
 * while frames go on to the caller's take function. State shared with other threads is stored
 * under mutex_, which is released before the log or the terminal is written to; the wake-up is
 * posted last. The getters for that state return copies, so one thread can poll while another
 * delivers.
 */
#include "Recording.h"

#include <cstdio>
#include <thread>

#include "ModuleTexts.h"
#include "pell/host/FrameProcessor.h"

namespace pellrec {

namespace {

using pell::host::DeviceReport;
using pell::host::DropReport;
using pell::host::EndReason;
using pell::host::EndReport;
using pell::host::ErrorReport;
using pell::host::GapKind;
using pell::host::GapReport;
using pell::host::StartReport;

// Subtracted from the module's report times in sinceStart, so both have to be on the steady clock.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hertz(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f Hz", rate);
    return text;
}

// The start report's sampleRate is the device's; what the file gets is the output's rate.
std::string startLine(const StartReport& r, const FrameWriter& writer) {
    return "pellrec: recording started: device " + r.sampleRateText + " Hz, output " + std::to_string(writer.outputRate()) +
           " Hz 16-bit mono (recordId " + r.recordId + ", startTime " + r.startTimeText + ")";
}

// Holds the capture thread once a listed frame has gone on, as a host whose frame handling
// stalls would hold it: the device's ring fills meanwhile.
class StallingProcessor final : public pell::host::FrameProcessor {
public:
    explicit StallingProcessor(std::vector<FrameStall> stalls) : stalls_(std::move(stalls)) {}
    void process(pell::host::Frame& frame) override {
        // A stall listed for frame 4 sleeps while frame 5 is processed, so frame 4 has already
        // gone on by then.
        for (const auto& stall : stalls_)
            if (frame.index == stall.frameIndex + 1) std::this_thread::sleep_for(stall.duration);
    }

private:
    const std::vector<FrameStall> stalls_;
};

}  // namespace

std::string errorLine(const ErrorReport& report) {
    // The code's number is printed even when there is no English for it, so an unknown error can
    // still be looked up.
    const std::string english = englishForErrorCode(report.code);
    std::string text = "pellrec: error " + std::to_string(report.code) + ": " + (english.empty() ? "an error code pellrec does not know" : english);
    text += report.message.empty() ? std::string(" (no message)") : " (\"" + report.message + "\")";
    if (!report.cause.text.empty()) text += "; " + report.cause.text;
    return text;
}

pell::host::Result<std::unique_ptr<Recording>> Recording::start(const pell::host::Module& module, Outputs outputs,
                                                                std::shared_ptr<Wakeup> wakeup, std::size_t queueFrames,
                                                                Waking waking, std::vector<FrameStall> stalls) {
    pell::host::RecordingOptions options;
    options.queueFrames = queueFrames;
    options.waitWhenFull = true;
    // The callback keeps its own share of the writer, so the writer lives as long as the module
    // may wake it. It is copied here because outputs is moved from further down.
    options.wake = [writer = outputs.writer] { writer->wake(); };
    options.wakeSamples = waking.samples;
    options.wakeEveryFrameFrom = waking.everyFrameFrom;
    options.unpacedWakeSamples = waking.unpacedSamples;
    if (!stalls.empty()) options.processor = std::make_shared<StallingProcessor>(std::move(stalls));
    auto made = module.record(std::move(options));
    // The writer has not been started at this point; runRecord then finishes it and discards the
    // output.
    if (!made) return made.error();
    std::unique_ptr<Recording> recording(new Recording(std::move(made).value(), std::move(outputs), std::move(wakeup)));
    // Last, because the writer is handed the recording itself: the object must be complete and at
    // its final address.
    recording->out_.writer->start(*recording);
    return recording;
}

// The writer was given this object in start, so it has to be finished before the members it may
// use are destroyed.
Recording::~Recording() { out_.writer->finish(); }

void Recording::deliverReady(const std::function<void(const Frame&)>& take, bool frames) {
    // The handlers hold this and a reference to take, so they are good only for the length of this
    // call and must not be kept.
    const pell::host::ReportHandlers handlers{
        .onStart = [this](const StartReport& r) { started(r); },
        .onFrame = [this, &take](const pell::host::Frame& f) { frame(f, take); },
        .onError = [this](const ErrorReport& r) { failed(r); },
        .onDrop = [this](const DropReport& r) { dropped(r); },
        .onGap = [this](const GapReport& r) { gap(r); },
        .onDevice = [this](const DeviceReport& r) { deviceChanged(r); },
        .onEnd = [this](const EndReport& r) { ended(r); },
    };
    recording_.deliverReady(handlers, frames);
}

void Recording::takeRemaining() {
    // Takes the reports without the frames. runRecord calls it once the source has stopped and the
    // writer has written everything, so that the last loss counts get into the summary and the
    // exit code.
    deliverReady([](const Frame&) {}, false);
}

double Recording::sinceStart(std::int64_t steadyNs) const {
    // Before the start report there is nothing to count from, and the time is 0. With a start at
    // 2,000,000,000 ns, a stamp of 3,500,000,000 gives 1.5 s.
    return startNs_ ? static_cast<double>(steadyNs - *startNs_) / 1e9 : 0;
}

double Recording::secondsSinceStart() const { return sinceStart(steadyNowNs()); }

bool Recording::hasStarted() const {
    pell::MutexLock lock(mutex_);
    return start_.has_value();
}

bool Recording::hasFailed() const {
    pell::MutexLock lock(mutex_);
    return error_.has_value();
}

std::optional<StartReport> Recording::startReport() const {
    pell::MutexLock lock(mutex_);
    return start_;
}

std::optional<ErrorReport> Recording::error() const {
    pell::MutexLock lock(mutex_);
    return error_;
}

std::optional<EndReport> Recording::sourceEnd() const {
    pell::MutexLock lock(mutex_);
    return sourceEnd_;
}

Losses Recording::losses() const {
    Losses losses;
    {
        pell::MutexLock lock(mutex_);
        losses = losses_;
    }
    // The recording's own count is ahead of the reports taken when nobody takes them any more (a
    // writer left behind on an output nobody reads): what it dropped since is lost all the same.
    const auto stats = recording_.stats();
    // Both figures count the same drops, so the larger replaces the other and is not added:
    // reports telling of 3 frames and stats of 5 give 5, with the samples that belong to them.
    if (stats.framesDropped > losses.queueFrames) {
        losses.queueFrames = stats.framesDropped;
        losses.queueSamples = stats.samplesDropped;
    }
    return losses;
}

Interruptions Recording::interruptions() const {
    pell::MutexLock lock(mutex_);
    return interruptions_;
}

std::string Recording::deviceDescription() const {
    pell::MutexLock lock(mutex_);
    return deviceDescription_;
}

double Recording::hardwareRate() const {
    pell::MutexLock lock(mutex_);
    return hardwareRate_;
}

void Recording::started(const StartReport& report) {
    // Set before anything else, since the times of frames and later events are counted from it.
    startNs_ = report.reportedAtNs;
    {
        pell::MutexLock lock(mutex_);
        start_ = report;
        hardwareRate_ = report.sampleRate;
        if (report.device) {
            deviceDescription_ = report.device->description;
            // A device announced at 0 Hz does not overwrite the rate from the report itself.
            if (report.device->sampleRate > 0) hardwareRate_ = report.device->sampleRate;
        }
    }
    if (out_.events) out_.events->start(report);
    // A device that could not be opened is still announced by the module, at 0 Hz; the error
    // record that follows is what the user needs to see.
    if (report.device) {
        // A recording of the tone where a microphone was meant is never silent, whatever -q says.
        if (report.device->fallback) {
            if (out_.events) out_.events->fallback(report.device->requested, report.device->description);
            out_.terminal->line("pellrec: no capture device on this machine; recording the built-in " + report.device->description +
                                " instead (--no-fallback or PELL_NO_TONE_FALLBACK=1 makes this an error)");
        }
        out_.terminal->info(startLine(report, *out_.writer));
    }
    // Posted after start_ is stored: waitForEnd clears the wake-up before it looks, so it either
    // sees the new state or is woken again.
    wakeup_->post();
}

void Recording::frame(const pell::host::Frame& frame, const std::function<void(const Frame&)>& take) const {
    // A capturedAtNs of 0 means the frame has no capture time; it is passed on as none, not as a
    // time far before the start.
    const std::optional<double> captured = frame.capturedAtNs ? std::optional(sinceStart(frame.capturedAtNs)) : std::nullopt;
    take(Frame(frame, sinceStart(frame.arrivedAtNs), captured));
}

void Recording::failed(const ErrorReport& report) {
    {
        pell::MutexLock lock(mutex_);
        // This makes hasFailed true, which ends waitForEnd with Ending::Error. A later error
        // replaces an earlier one.
        error_ = report;
    }
    if (out_.events) out_.events->error(report);
    out_.terminal->line(errorLine(report));
    wakeup_->post();
}

void Recording::dropped(const DropReport& report) {
    // Capture losses are counted in gap, so a drop report without queue frames adds nothing here.
    if (report.queueFrames == 0) return;
    {
        pell::MutexLock lock(mutex_);
        losses_.queueFrames += report.queueFrames;
        losses_.queueSamples += report.queueSamples;
    }
    if (out_.events) out_.events->queueDrop(report.queueFrames, report.queueSamples, report.totalQueueFrames, secondsSinceStart());
    wakeup_->post();
}

void Recording::gap(const GapReport& report) {
    // Read once, so that the gap record and the capture drop record of one report carry the same
    // time.
    const double time = secondsSinceStart();
    // Only audio the recorder fell behind on or the module failed on is lost on this side; a
    // device that went away is told as a gap, not as the recorder's loss.
    const bool lost = report.kind == GapKind::Overflow || report.kind == GapKind::TapFailed;
    std::uint64_t lostTotal = 0;
    {
        pell::MutexLock lock(mutex_);
        ++interruptions_.gaps;
        interruptions_.gapFrames += report.deviceFrames;
        interruptions_.gapMilliseconds += report.milliseconds;
        if (lost) {
            losses_.captureFrames += report.deviceFrames;
            losses_.captureMilliseconds += report.milliseconds;
        }
        // Copied under the lock for use after it. Overflows of 480 and then 960 device frames log
        // totals of 480 and 1440; a gap of a kind that is not lost leaves the total alone.
        lostTotal = losses_.captureFrames;
    }
    if (out_.events) out_.events->gap(report, time);
    if (lost && out_.events) out_.events->captureDrop(report.deviceFrames, lostTotal, time);
    wakeup_->post();
}

void Recording::deviceChanged(const DeviceReport& report) {
    {
        pell::MutexLock lock(mutex_);
        ++interruptions_.deviceChanges;
        interruptions_.lastChange = report;
        // Description and rate follow the newest device, so the summary names the last one
        // recorded from, not the first.
        deviceDescription_ = report.device.description;
        hardwareRate_ = report.device.sampleRate;
    }
    if (out_.events) out_.events->device(report, secondsSinceStart());
    out_.terminal->info("pellrec: now recording from " + report.device.description + " at " + hertz(report.device.sampleRate) + " (" +
                        report.why + ")");
    wakeup_->post();
}

void Recording::ended(const EndReport& report) {
    // A failed start's end follows its error report, which says everything.
    if (report.reason == EndReason::Failed) return;
    {
        pell::MutexLock lock(mutex_);
        sourceEnd_ = report;
    }
    wakeup_->post();
}

}  // namespace pellrec
