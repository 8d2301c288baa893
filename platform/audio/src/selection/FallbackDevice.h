#pragma once

#include <utility>

#include "av/backend/CaptureDevice.h"

namespace av {

// A device that stands in for the one asked for: it delivers what the wrapped device does and
// says it is a fallback, so that a host can tell its user.
class FallbackDevice final : public CaptureDevice {
public:
    explicit FallbackDevice(CaptureDeviceRef device) : device_(std::move(device)) {}

    std::string description() const override { return device_->description(); }
    CaptureFormat format() const override { return device_->format(); }
    std::optional<std::uint32_t> blockFrames() const override { return device_->blockFrames(); }
    bool isRunning() const override { return device_->isRunning(); }
    bool canWait() const override { return device_->canWait(); }
    bool isUnpaced() const override { return device_->isUnpaced(); }
    bool isFallback() const override { return true; }
    bool deliversOnRequest() const override { return device_->deliversOnRequest(); }
    bool pull() noexcept override { return device_->pull(); }
    kest::NSErrorRef start(CaptureSink& sink) override { return device_->start(sink); }
    void stop() noexcept override { device_->stop(); }

private:
    const CaptureDeviceRef device_;
};

}  // namespace av
