#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "av/backend/CaptureDevice.h"
#include "av/AudioPlatformErrors.h"
#include "Wakeup.h"
#include "pell/ThreadSafety.h"

// What the app learns of the capture device behind the module's engine, which the module does
// not report: which device it is, why it could not be opened, and when it ended on its own
// (a file played once, a sound server that went away). The watch wraps the device that the
// platform's settings name, through the platform's device factory; the audio is not touched.
namespace pellrec {

class DeviceWatch {
public:
    // Installs the wrapping factory on the shared platform. Call before the recording starts.
    // wakeup, when given, is posted once the device has ended.
    static std::shared_ptr<DeviceWatch> install(std::shared_ptr<Wakeup> wakeup = nullptr);
    explicit DeviceWatch(std::shared_ptr<Wakeup> wakeup = nullptr) : wakeup_(std::move(wakeup)) {}
    // Restores the settings' own choice of device.
    static void uninstall();

    // Empty until the engine has opened a device.
    std::string description() const;
    double hardwareRate() const;
    // The platform's reason when the device could not be opened; empty otherwise.
    std::string openError() const;
    // When the device could not be opened: the device string it was opened by and the
    // platform's error code (av::AudioErrorCode); empty and 0 otherwise.
    std::string failedDevice() const;
    long openErrorCode() const;
    // The device's reason when it opened but could not be started; empty otherwise.
    std::string startError() const;

    // The device's source can wait for a slow consumer (a file, a pipe, a generated signal):
    // frames are then held back instead of dropped. Set before the device starts.
    bool canWait() const { return canWait_.load(std::memory_order_relaxed); }
    // The device stands in for the one asked for: the built-in tone where "default" found no
    // capture device. Set before the device starts.
    bool isFallback() const { return fallback_.load(); }

    bool ended() const { return ended_.load(); }
    // The device ended because of a fault (a read or decode error, a device that went away):
    // what it delivered is incomplete.
    bool endedInFailure() const { return failed_.load(); }
    std::string endReason() const;
    // Waits until the engine has handed every whole block it holds to its tap, or timeout.
    void drain(std::chrono::milliseconds timeout);

    // For the wrapped device, on the engine's threads.
    void opened(std::string description, double rate, bool canWait = false, bool fallback = false);
    void openFailed(std::string reason, std::string device = {}, long code = 0);
    void startFailed(std::string reason);
    void attach(av::CaptureSink* sink);
    void detach();
    void deviceEnded(const std::string& reason, bool failed);

private:
    mutable pell::Mutex mutex_;  // held while draining, so the sink cannot be detached meanwhile
    std::string description_ PELL_GUARDED_BY(mutex_);
    double rate_ PELL_GUARDED_BY(mutex_) = 0;
    std::string openError_ PELL_GUARDED_BY(mutex_);
    std::string failedDevice_ PELL_GUARDED_BY(mutex_);
    long openErrorCode_ PELL_GUARDED_BY(mutex_) = 0;
    std::string startError_ PELL_GUARDED_BY(mutex_);
    std::string endReason_ PELL_GUARDED_BY(mutex_);
    av::CaptureSink* sink_ PELL_GUARDED_BY(mutex_) = nullptr;
    const std::shared_ptr<Wakeup> wakeup_;
    std::atomic<bool> canWait_{false};
    std::atomic<bool> fallback_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> failed_{false};
};

}  // namespace pellrec
