/*
 * Wraps the capture device the platform would have opened, so that the app learns its name, its
 * rate and why it failed while the audio passes through unchanged. install puts a device factory
 * and an observer on the shared platform; the factory reports each open to the watch and returns
 * the device inside a WatchedDevice. Starting that wrapper points its relay at the engine's sink
 * and lends the same sink to the watch for drain. The end of the recording comes separately,
 * through the observer. The strings and the sink pointer are shared under one mutex, the flags are
 * atomics, so other threads can ask at any time.
 */
#include "DeviceWatch.h"

#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"

namespace pellrec {

namespace {

// Passes every sink call on. The recording's end is not learned here: a device that fails may be
// reopened by the platform, and only the platform's observer says when the recording has ended.
class RelaySink final : public av::CaptureSink {
public:
    // Must be called before the device starts: the forwarding calls below use the pointer without
    // a null check.
    void target(av::CaptureSink* sink) { sink_ = sink; }

    void deliver(const float* const* channels, std::uint32_t frames) noexcept override { sink_->deliver(channels, frames); }
    void deliverCaptured(const float* const* channels, std::uint32_t frames, std::int64_t capturedAtNs) noexcept override {
        sink_->deliverCaptured(channels, frames, capturedAtNs);
    }
    void deliverInterleaved(const float* samples, std::uint32_t channels, std::uint32_t frames) noexcept override {
        sink_->deliverInterleaved(samples, channels, frames);
    }
    void deliverInterleavedCaptured(const float* samples, std::uint32_t channels, std::uint32_t frames,
                                    std::int64_t capturedAtNs) noexcept override {
        sink_->deliverInterleavedCaptured(samples, channels, frames, capturedAtNs);
    }
    void deviceEnded(const std::string& reason) noexcept override { sink_->deviceEnded(reason); }
    void deviceFailed(const std::string& reason) noexcept override { sink_->deviceFailed(reason); }
    bool waitUntilDrained(std::chrono::milliseconds timeout) noexcept override { return sink_->waitUntilDrained(timeout); }
    std::uint32_t deliveryFrames() const noexcept override { return sink_->deliveryFrames(); }
    bool hasRoomFor(std::uint32_t frames) const noexcept override { return sink_->hasRoomFor(frames); }

private:
    av::CaptureSink* sink_ = nullptr;
};

// Tells the watch when the platform says the recording's device has ended for good.
class EndObserver final : public av::CaptureObserver {
public:
    // Held weakly, so the observer does not keep the watch alive; a report that comes after the
    // watch is gone is dropped.
    explicit EndObserver(std::weak_ptr<DeviceWatch> watch) : watch_(std::move(watch)) {}
    void deviceEnded(av::CaptureEndReason reason, const std::string& why) noexcept override {
        // Locking and copying the reason may throw, and an exception that left this noexcept
        // function would end the process.
        try {
            if (auto watch = watch_.lock()) watch->deviceEnded(why, reason == av::CaptureEndReason::failed);
        } catch (...) {
        }
    }

private:
    const std::weak_ptr<DeviceWatch> watch_;
};

// Answers every question from the real device and steps in at start, stop and destruction, the
// moments when the watch gains or loses the sink.
class WatchedDevice final : public av::CaptureDevice {
public:
    WatchedDevice(av::CaptureDeviceRef device, std::shared_ptr<DeviceWatch> watch)
        : device_(std::move(device)), watch_(std::move(watch)) {}
    // Covers a device destroyed without stop; after it, drain finds no sink to wait on.
    ~WatchedDevice() override { watch_->detach(); }

    std::string description() const override { return device_->description(); }
    av::CaptureFormat format() const override { return device_->format(); }
    std::optional<std::uint32_t> blockFrames() const override { return device_->blockFrames(); }
    bool followsDefault() const override { return device_->followsDefault(); }
    bool deliversInRealTime() const override { return device_->deliversInRealTime(); }
    bool isRunning() const override { return device_->isRunning(); }
    bool canWait() const override { return device_->canWait(); }
    bool isFallback() const override { return device_->isFallback(); }

    // The relay and the watch get the sink before the real device starts, because audio may arrive
    // before start returns. When the start fails, the sink is withdrawn again and the reason kept
    // for startError; the caller still gets the error.
    kest::NSErrorRef start(av::CaptureSink& sink) override {
        relay_.target(&sink);
        watch_->attach(&sink);
        auto error = device_->start(relay_);
        if (error) {
            watch_->detach();
            watch_->startFailed(error->localizedDescription());
        }
        return error;
    }
    // The device stops while the sink is still attached. detach then needs the mutex that drain
    // holds, so stop can take as long as a drain already in progress.
    void stop() noexcept override {
        device_->stop();
        watch_->detach();
    }

private:
    av::CaptureDeviceRef device_;
    std::shared_ptr<DeviceWatch> watch_;
    RelaySink relay_;
};

}  // namespace

// The factory's lambda shares ownership of the watch, as does each device it wraps, while the
// observer holds it weakly.
std::shared_ptr<DeviceWatch> DeviceWatch::install(std::shared_ptr<Wakeup> wakeup) {
    auto watch = std::make_shared<DeviceWatch>(std::move(wakeup));
    av::AudioPlatform::shared().setCaptureObserver(std::make_shared<EndObserver>(watch));
    av::AudioPlatform::shared().setCaptureDeviceFactory([watch](const av::AudioSettings& settings) -> av::CaptureDeviceOrError {
        auto opened = av::AudioPlatform::openDeviceNamedBy(settings);
        if (auto* error = std::get_if<kest::NSErrorRef>(&opened)) {
            // The variant may hold a null error, which is recorded as "no capture device" with
            // code 0. Code 0 therefore does not prove that the open succeeded; a non-empty
            // openError is the sign of failure.
            watch->openFailed(*error ? (*error)->localizedDescription() : "no capture device", settings.device, *error ? (*error)->code() : 0);
            return opened;
        }
        auto device = std::move(std::get<av::CaptureDeviceRef>(opened));
        // Reported before the wrapper is handed out, so canWait and isFallback are set by the time
        // anyone can start the device.
        watch->opened(device->description(), device->format().sampleRate, device->canWait(), device->isFallback());
        return av::CaptureDeviceRef(std::make_unique<WatchedDevice>(std::move(device), watch));
    });
    return watch;
}

void DeviceWatch::uninstall() {
    av::AudioPlatform::shared().setCaptureDeviceFactory({});
    av::AudioPlatform::shared().setCaptureObserver(nullptr);
}

std::string DeviceWatch::description() const {
    pell::MutexLock lock(mutex_);
    return description_;
}

double DeviceWatch::hardwareRate() const {
    pell::MutexLock lock(mutex_);
    return rate_;
}

std::string DeviceWatch::openError() const {
    pell::MutexLock lock(mutex_);
    return openError_;
}

std::string DeviceWatch::failedDevice() const {
    pell::MutexLock lock(mutex_);
    return failedDevice_;
}

long DeviceWatch::openErrorCode() const {
    pell::MutexLock lock(mutex_);
    return openErrorCode_;
}

std::string DeviceWatch::startError() const {
    pell::MutexLock lock(mutex_);
    return startError_;
}

void DeviceWatch::startFailed(std::string reason) {
    pell::MutexLock lock(mutex_);
    startError_ = std::move(reason);
}

std::string DeviceWatch::endReason() const {
    pell::MutexLock lock(mutex_);
    return endReason_;
}

// Waits with the mutex held, so detach cannot complete and the sink stays attached until the wait
// is over. The watch's other locked calls, description and openError among them, block for up to
// timeout meanwhile. Returns at once when no sink is attached.
void DeviceWatch::drain(std::chrono::milliseconds timeout) {
    pell::MutexLock lock(mutex_);
    if (sink_) sink_->waitUntilDrained(timeout);
}

// A successful open clears what an earlier failed one left, so after a retry openError is empty
// and openErrorCode is 0 again.
void DeviceWatch::opened(std::string description, double rate, bool canWait, bool fallback) {
    canWait_.store(canWait);
    fallback_.store(fallback);
    pell::MutexLock lock(mutex_);
    description_ = std::move(description);
    rate_ = rate;
    openError_.clear();
    failedDevice_.clear();
    openErrorCode_ = 0;
}

// Leaves description_ and rate_ alone: after a failed reopen they still tell of the last device
// that did open.
void DeviceWatch::openFailed(std::string reason, std::string device, long code) {
    pell::MutexLock lock(mutex_);
    openError_ = std::move(reason);
    failedDevice_ = std::move(device);
    openErrorCode_ = code;
}

void DeviceWatch::attach(av::CaptureSink* sink) {
    pell::MutexLock lock(mutex_);
    sink_ = sink;
}

void DeviceWatch::detach() {
    pell::MutexLock lock(mutex_);
    sink_ = nullptr;
}

// The order matters to readers on other threads: the reason and failed_ are stored before ended_,
// so whoever sees ended() true also finds the matching endReason and endedInFailure. The wakeup is
// posted last, so a woken thread finds everything in place.
void DeviceWatch::deviceEnded(const std::string& reason, bool failed) {
    {
        pell::MutexLock lock(mutex_);
        endReason_ = reason;
    }
    failed_.store(failed);
    ended_.store(true);
    if (wakeup_) wakeup_->post();
}

}  // namespace pellrec
