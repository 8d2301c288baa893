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
        for (const auto& stall : stalls_)
            if (frame.index == stall.frameIndex + 1) std::this_thread::sleep_for(stall.duration);
    }

private:
    const std::vector<FrameStall> stalls_;
};

}  // namespace

std::string errorLine(const ErrorReport& report) {
    const std::string english = englishForErrorCode(report.code);
    std::string text = "pellrec: error " + std::to_string(report.code) + ": " + (english.empty() ? "an error code pellrec does not know" : english);
    text += report.message.empty() ? std::string(" (no message)") : " (\"" + report.message + "\")";
    if (!report.cause.text.empty()) text += "; " + report.cause.text;
    return text;
}

pell::host::Result<std::unique_ptr<Recording>> Recording::start(const pell::host::Module& module, Outputs outputs,
                                                                std::shared_ptr<Wakeup> wakeup, std::size_t queueFrames,
                                                                std::vector<FrameStall> stalls) {
    pell::host::RecordingOptions options;
    options.queueFrames = queueFrames;
    options.waitWhenFull = true;
    options.wake = [wakeup] { wakeup->post(); };
    if (!stalls.empty()) options.processor = std::make_shared<StallingProcessor>(std::move(stalls));
    auto made = module.record(std::move(options));
    if (!made) return made.error();
    return std::unique_ptr<Recording>(new Recording(std::move(made).value(), std::move(outputs)));
}

void Recording::takeReports() {
    const pell::host::ReportHandlers handlers{
        .onStart = [this](const StartReport& r) { started(r); },
        .onFrame = [this](const pell::host::Frame& f) { frame(f); },
        .onError = [this](const ErrorReport& r) { failed(r); },
        .onDrop = [this](const DropReport& r) { dropped(r); },
        .onGap = [this](const GapReport& r) { gap(r); },
        .onDevice = [this](const DeviceReport& r) { deviceChanged(r); },
        .onEnd = [this](const EndReport& r) { ended(r); },
    };
    recording_.deliverReady(handlers, [this] { return out_.writer->hasRoom(); });
}

double Recording::sinceStart(std::int64_t steadyNs) const {
    return start_ ? static_cast<double>(steadyNs - start_->reportedAtNs) / 1e9 : 0;
}

double Recording::secondsSinceStart() const { return sinceStart(steadyNowNs()); }

void Recording::started(const StartReport& report) {
    start_ = report;
    hardwareRate_ = report.sampleRate;
    if (out_.events) out_.events->start(report);
    // A device that could not be opened is still announced by the module, at 0 Hz; the error
    // record that follows is what the user needs to see.
    if (!report.device) return;
    deviceDescription_ = report.device->description;
    if (report.device->sampleRate > 0) hardwareRate_ = report.device->sampleRate;
    // A recording of the tone where a microphone was meant is never silent, whatever -q says.
    if (report.device->fallback) {
        if (out_.events) out_.events->fallback(report.device->requested, deviceDescription_);
        out_.terminal->line("pellrec: no capture device on this machine; recording the built-in " + deviceDescription_ +
                            " instead (--no-fallback or PELL_NO_TONE_FALLBACK=1 makes this an error)");
    }
    out_.terminal->info(startLine(report, *out_.writer));
}

void Recording::frame(const pell::host::Frame& frame) {
    const std::optional<double> captured = frame.capturedAtNs ? std::optional(sinceStart(frame.capturedAtNs)) : std::nullopt;
    // Asked for room before each frame: this push is not refused.
    out_.writer->push(Frame(frame, sinceStart(frame.arrivedAtNs), captured));
}

void Recording::failed(const ErrorReport& report) {
    error_ = report;
    if (out_.events) out_.events->error(report);
    out_.terminal->line(errorLine(report));
}

void Recording::dropped(const DropReport& report) {
    if (report.queueFrames == 0) return;
    losses_.queueFrames += report.queueFrames;
    losses_.queueSamples += report.queueSamples;
    if (out_.events) out_.events->queueDrop(report.queueFrames, report.queueSamples, report.totalQueueFrames, secondsSinceStart());
}

void Recording::gap(const GapReport& report) {
    const double time = secondsSinceStart();
    ++interruptions_.gaps;
    interruptions_.gapFrames += report.deviceFrames;
    interruptions_.gapMilliseconds += report.milliseconds;
    if (out_.events) out_.events->gap(report, time);
    // Only audio the recorder fell behind on or the module failed on is lost on this side; a
    // device that went away is told as a gap, not as the recorder's loss.
    if (report.kind != GapKind::Overflow && report.kind != GapKind::TapFailed) return;
    losses_.captureFrames += report.deviceFrames;
    losses_.captureMilliseconds += report.milliseconds;
    if (out_.events) out_.events->captureDrop(report.deviceFrames, losses_.captureFrames, time);
}

void Recording::deviceChanged(const DeviceReport& report) {
    ++interruptions_.deviceChanges;
    interruptions_.lastChange = report;
    deviceDescription_ = report.device.description;
    hardwareRate_ = report.device.sampleRate;
    if (out_.events) out_.events->device(report, secondsSinceStart());
    out_.terminal->info("pellrec: now recording from " + report.device.description + " at " + hertz(report.device.sampleRate) + " (" +
                        report.why + ")");
}

void Recording::ended(const EndReport& report) {
    // A failed start's end follows its error report, which says everything.
    if (report.reason != EndReason::Failed) sourceEnd_ = report;
}

}  // namespace pellrec
