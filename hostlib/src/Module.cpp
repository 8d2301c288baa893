#include "pell/host/Module.h"

#include <cmath>

#include "ModuleLibrary.h"
#include "RecordingControl.h"
#include "RecordingCore.h"
#include "ScriptHandles.h"
#include "av/config/AudioPlatform.h"
#include "kest/Console.h"
#include "kest/Foundation.h"

namespace pell::host {

namespace {

// PELL_AUDIO_RECONNECT's bound.
constexpr std::chrono::milliseconds kLongestReconnect = std::chrono::hours(24);

HostError invalid(std::string text) { return hostError(HostErrorCode::InvalidOption, std::move(text)); }

// Nothing when the options can be used; otherwise what is wrong with them.
std::optional<HostError> problemWith(const RecordingOptions& options) {
    if (options.device) {
        if (options.device->empty()) return invalid("the device string is empty");
        if (options.device->find('\0') != std::string::npos) return invalid("the device string holds a NUL character");
    }
    if (options.targetSampleRate) {
        const double rate = *options.targetSampleRate;
        // A WAV header holds a whole rate; the module's converter is designed for rates in this range.
        if (!std::isfinite(rate) || rate < 1000 || rate > 384000 || rate != std::floor(rate))
            return invalid("the target sample rate must be a whole number of Hz from 1000 to 384000");
    }
    if (options.reconnect && (options.reconnect->count() < 0 || *options.reconnect > kLongestReconnect))
        return invalid("the reconnect limit must be from 0 to 86400 s, not " + std::to_string(options.reconnect->count()) + " ms");
    if (options.queueFrames == 0) return invalid("the queue must hold at least one frame");
    return std::nullopt;
}

}  // namespace

Result<Module> Module::load(const std::filesystem::path& path) {
    auto library = ModuleLibrary::load(path);
    if (!library) return library.error();
    return Module(std::move(library).value());
}

const std::filesystem::path& Module::path() const { return library_->path(); }

Result<void> Module::requestPermission(std::function<void(bool)> answer) const {
    auto sent = sendPermissionRequest([answer = std::move(answer)](bool granted) {
        if (answer) answer(granted);
    });
    if (!sent) return hostError(HostErrorCode::ModuleRefused, "cannot send the permission request to the module: " + sent.error().text);
    return {};
}

Result<Recording> Module::record(RecordingOptions options) const {
    if (auto problem = problemWith(options)) return *problem;
    ModuleLibrary& library = *library_;
    pell::MutexLock lock(library.control);
    if (auto current = library.current(); current && !current->closed()) {
        if (!current->endQueued()) return hostError(HostErrorCode::AlreadyRecording, "a recording is under way");
        // Its source ended and nobody stopped it: the module still holds it.
        sendStop();
        current->close(EndReason::Stopped, {});
    }
    // Another host's recording: refused before the settings or the rate that it reads change.
    if (library.startWouldBeIgnored()) return hostError(HostErrorCode::AlreadyRecording, "the module is recording for another host");
    if (options.targetSampleRate && !library.setTargetSampleRate(*options.targetSampleRate))
        return invalid("the module does not take a target sample rate of " + std::to_string(*options.targetSampleRate) + " Hz");
    // What this recording asks of the platform goes with its start alone: the process's settings
    // stay as the host made them for the next recording.
    av::RecordingRequest request{nullptr, options.reconnect, options.device, std::nullopt};
    if (options.latency) request.latency = *options.latency == Latency::Relaxed ? av::CaptureLatency::Relaxed : av::CaptureLatency::Interactive;
    auto core = std::make_shared<RecordingCore>(std::move(options), library.targetSampleRate(), library_);
    auto handles = makeStartOptions(core);
    if (!handles) return hostError(HostErrorCode::ModuleRefused, "cannot make the module's start options: " + handles.error().text);

    // The engine this start makes takes the request in place now; the next one's replaces it.
    request.observer = core;
    av::AudioPlatform::shared().setRecordingRequest(std::move(request));
    library.setCurrent(core);
    auto sent = sendStart(*handles);
    if (!sent || !library.lastStartAdmitted()) {
        library.setCurrent(nullptr);
        core->close(EndReason::Failed, {});
        if (!sent) return hostError(HostErrorCode::ModuleRefused, "cannot send the start to the module: " + sent.error().text);
        return hostError(HostErrorCode::AlreadyRecording, "the module ignored the start: a recording is under way");
    }
    return Recording(std::move(core));
}

void Module::stop() const { stopModule(*library_); }

double Module::targetSampleRate() const { return library_->targetSampleRate(); }

Result<void> Module::setTargetSampleRate(double rate) const {
    RecordingOptions options;
    options.targetSampleRate = rate;
    if (auto problem = problemWith(options)) return *problem;
    if (!library_->setTargetSampleRate(rate)) return invalid("the module does not take a target sample rate of " + std::to_string(rate) + " Hz");
    return {};
}

void Module::setLogSink(std::function<void(std::string_view)> sink) {
    kest::setConsoleSink([sink](const kest::LogEntry& entry) {
        if (sink) sink("module: " + kest::formatLogEntry(entry));
    });
    kest::setPlatformLogSink([sink](const std::string& line) {
        if (sink) sink("pell: " + line);
    });
}

}  // namespace pell::host
