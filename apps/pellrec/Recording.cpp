#include "Recording.h"

#include <thread>

#include "DeviceNames.h"
#include "ModuleTexts.h"
#include "av/config/AudioPlatform.h"
#include "av/config/MicrophonePermission.h"
#include "pell/ModuleErrorCodes.h"

namespace pellrec {

namespace {

// The start report's sampleRate is the device's; what the file gets is the output's rate.
std::string startLine(const StartReport& r, const FrameWriter& writer) {
    return "pellrec: recording started: device " + jsonNumber(r.sampleRateNumber) + " Hz, output " + std::to_string(writer.outputRate()) +
           " Hz 16-bit mono (recordId " + r.recordId + ", startTime " + jsonNumber(r.startTime) + ")";
}

}  // namespace

std::string errorLine(const ErrorReport& report, const std::string& reason) {
    const std::string english = englishForErrorCode(report.code);
    std::string text = "pellrec: error " + std::to_string(report.code) + ": " + (english.empty() ? "an error code pellrec does not know" : english);
    text += report.message.empty() ? std::string(" (no message)") : " (\"" + report.message + "\")";
    if (!reason.empty()) text += "; " + reason;
    return text;
}

std::uint64_t captureLosses() {
    const auto diagnostics = av::AudioPlatform::captureDiagnostics();
    return diagnostics.droppedFrames + diagnostics.failedTapFrames;
}

Recording::Recording(std::shared_ptr<Terminal> terminal, std::shared_ptr<FrameWriter> writer, std::shared_ptr<EventLog> events,
                     std::shared_ptr<DeviceWatch> watch, std::shared_ptr<Wakeup> wakeup, std::string permissionPolicy,
                     std::vector<FrameStall> stalls)
    : terminal_(std::move(terminal)),
      writer_(std::move(writer)),
      events_(std::move(events)),
      watch_(std::move(watch)),
      wakeup_(std::move(wakeup)),
      permissionPolicy_(std::move(permissionPolicy)),
      stalls_(std::move(stalls)) {}

void Recording::started(const StartReport& report) {
    if (closed_.load()) return;
    startedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    {
        pell::MutexLock lock(mutex_);
        start_ = report;
    }
    if (events_) events_->start(report);
    // A recording of the tone where a microphone was meant is never silent, whatever -q says.
    if (watch_->isFallback()) {
        const std::string requested = av::AudioPlatform::shared().settings().device;
        if (events_) events_->fallback(requested, watch_->description());
        terminal_->line("pellrec: no capture device on this machine; recording the built-in " + watch_->description() +
                        " instead (--no-fallback or PELL_NO_TONE_FALLBACK=1 makes this an error)");
    }
    // A device that could not be opened is still announced by the module, at 0 Hz; the error
    // record that follows is what the user needs to see.
    if (watch_->openError().empty()) terminal_->info(startLine(report, *writer_));
    started_.store(true, std::memory_order_release);
}

void Recording::frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept {
    if (closed_.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto since = std::chrono::steady_clock::duration(now - startedAt_.load(std::memory_order_relaxed));
    const bool taken = writer_->push({std::move(pcm), std::chrono::duration<double>(since).count()}, watch_->canWait());
    const std::uint64_t losses = captureLosses();
    if ((!taken || losses != captureLossesSeen_) && wakeup_) wakeup_->post();
    captureLossesSeen_ = losses;
    const std::uint64_t index = framesSeen_++;
    for (const auto& stall : stalls_)
        if (stall.frameIndex == index) std::this_thread::sleep_for(stall.duration);
}

double Recording::secondsSinceStart() const {
    if (!hasStarted()) return 0;
    const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                       std::chrono::steady_clock::duration(startedAt_.load(std::memory_order_relaxed));
    return std::chrono::duration<double>(since).count();
}

void Recording::failed(const ErrorReport& report) {
    if (closed_.load()) return;
    {
        pell::MutexLock lock(mutex_);
        error_ = report;
    }
    if (events_) events_->error(report);
    terminal_->line(errorLine(report, reasonFor(report)));
    failed_.store(true, std::memory_order_release);
    if (wakeup_) wakeup_->post();
}

void Recording::other(const std::string& handle) {
    if (!closed_.load() && events_) events_->other(handle);
}

std::optional<StartReport> Recording::startReport() const {
    pell::MutexLock lock(mutex_);
    return start_;
}

std::optional<ErrorReport> Recording::error() const {
    pell::MutexLock lock(mutex_);
    return error_;
}

std::string Recording::reasonFor(const ErrorReport& report) const {
    if (auto why = watch_->openError(); !why.empty()) {
        const std::string hint = hintForUnopenedDevice(watch_->failedDevice(), watch_->openErrorCode());
        return hint.empty() ? why : why + "; " + hint;
    }
    if (auto why = watch_->startError(); !why.empty()) return why;
    if (report.code == pell::codeOf(pell::ModuleErrorCode::PermissionDenied) && permissionPolicy_ != "granted") {
        const std::string policy = "microphone permission policy: " + permissionPolicy_;
        const auto problem = av::microphonePermissionStateProblem(av::AudioPlatform::shared().settings());
        return permissionPolicy_ == "ask" && problem ? policy + "; " + problem->localizedDescription() : policy;
    }
    return {};
}

}  // namespace pellrec
