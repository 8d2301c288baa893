/*
 * Holds the process-wide audio configuration behind one mutex: settings, session authority,
 * recording request, and the hooks that open devices and start threads. Getters return copies or
 * shared pointers taken under the lock, while devices are opened and threads started after it is
 * released, so a slow or re-entrant hook does not block other callers. The drop counters stay
 * outside the mutex as atomics, because the device callback adds to them.
 */
#include "av/AudioPlatformErrors.h"
#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"

#include <atomic>
#include <system_error>

#include "CaptureCounters.h"
#include "selection/DefaultPlatform.h"
#include "pell/ThreadName.h"

namespace av {

namespace {
std::atomic<std::uint64_t> droppedFrames{0};
std::atomic<std::uint64_t> failedTapFrames{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the device callback adds to these counters");
}  // namespace

// Relaxed order is enough: the counters are plain sums and publish no other data.
void counters::addDroppedFrames(std::uint64_t frames) noexcept { droppedFrames.fetch_add(frames, std::memory_order_relaxed); }
void counters::addFailedTapFrames(std::uint64_t frames) noexcept { failedTapFrames.fetch_add(frames, std::memory_order_relaxed); }

CaptureDiagnostics AudioPlatform::captureDiagnostics() {
    return {droppedFrames.load(std::memory_order_relaxed), failedTapFrames.load(std::memory_order_relaxed)};
}

AudioPlatform& AudioPlatform::shared() {
    // Never destroyed: detached platform threads (a permission answer, a stream being closed) may
    // still use it while the process exits.
    static AudioPlatform* const platform = new AudioPlatform;
    return *platform;
}

AudioPlatform::AudioPlatform() : settings_(AudioSettings::fromEnvironment()) {}

AudioSettings AudioPlatform::settings() const {
    pell::MutexLock lock(mutex_);
    return settings_;
}

void AudioPlatform::setSettings(AudioSettings settings) {
    pell::MutexLock lock(mutex_);
    settings_ = std::move(settings);
    // The cached authority was made from the old settings; the next sessionAuthority() call makes
    // a new one. A caller still holding the old one keeps it alive.
    settingsAuthority_.reset();
}

std::shared_ptr<SessionAuthority> AudioPlatform::sessionAuthority() const {
    pell::MutexLock lock(mutex_);
    // An authority that was set explicitly wins; otherwise one is made on first use and shared
    // until the settings change.
    if (authority_) return authority_;
    if (!settingsAuthority_) settingsAuthority_ = makeSettingsAuthority(settings_);
    return settingsAuthority_;
}

void AudioPlatform::setSessionAuthority(std::shared_ptr<SessionAuthority> authority) {
    pell::MutexLock lock(mutex_);
    // Null brings back the authority made from the settings.
    authority_ = std::move(authority);
}

CaptureDeviceOrError AudioPlatform::openCaptureDevice() const { return openCaptureDevice(settings()); }

CaptureDeviceOrError AudioPlatform::openCaptureDevice(const AudioSettings& settings) const {
    CaptureDeviceFactory factory;
    {
        pell::MutexLock lock(mutex_);
        factory = factory_;
    }
    // Opening can take a while (a device server); no lock is held meanwhile.
    return factory ? factory(settings) : openDeviceFromSettings(settings);
}

std::shared_ptr<CaptureObserver> AudioPlatform::captureObserver() const {
    pell::MutexLock lock(mutex_);
    return request_.observer;
}

void AudioPlatform::setCaptureObserver(std::shared_ptr<CaptureObserver> observer) {
    pell::MutexLock lock(mutex_);
    // The whole request is reset, so a device, latency or reconnect limit from an earlier
    // setRecordingRequest goes too.
    request_ = RecordingRequest{};
    request_.observer = std::move(observer);
}

RecordingRequest AudioPlatform::recordingRequest() const {
    pell::MutexLock lock(mutex_);
    return request_;
}

void AudioPlatform::setRecordingRequest(RecordingRequest request) {
    pell::MutexLock lock(mutex_);
    request_ = std::move(request);
}

// Bypasses a factory set with setCaptureDeviceFactory.
CaptureDeviceOrError AudioPlatform::openDeviceNamedBy(const AudioSettings& settings) { return openDeviceFromSettings(settings); }

ThreadOrError AudioPlatform::startThread(const std::string& purpose, std::function<void()> body) const {
    ThreadStarter starter;
    {
        pell::MutexLock lock(mutex_);
        starter = threadStarter_;
    }
    // The wrapper runs on the new thread, so the name is in place before the body starts.
    auto named = [name = "pell " + purpose, body = std::move(body)] {
        pell::nameThisThread(name);
        body();
    };
    try {
        return starter ? starter(std::move(named)) : std::thread(std::move(named));
    } catch (const std::system_error& e) {
        // A thread that cannot be created becomes an error value, which lets
        // requestRecordPermission take its queued response back.
        return makeAudioError(AudioErrorCode::NoThread, "no " + purpose + " thread: " + e.what() + " (" + std::to_string(e.code().value()) + ")");
    }
}

void AudioPlatform::setThreadStarter(ThreadStarter starter) {
    pell::MutexLock lock(mutex_);
    threadStarter_ = std::move(starter);
}

void AudioPlatform::setCaptureDeviceFactory(CaptureDeviceFactory factory) {
    pell::MutexLock lock(mutex_);
    factory_ = std::move(factory);
}

}  // namespace av
