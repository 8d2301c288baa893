#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "av/config/CaptureDeviceList.h"
#include "kit/EndWatcher.h"
#include "pell/ThreadSafety.h"

typedef void PaStream;
struct PaStreamCallbackTimeInfo;

namespace av {

// An input device reached through PortAudio (ALSA, OSS or JACK; PulseAudio and PipeWire through
// ALSA's "default" and "pulse" devices). Its format is the device's default rate, at most two of
// its channels, float32 non-interleaved.
//
// Threads: PortAudio's real-time callback only copies the block into CaptureSink::deliver; it
// never allocates, locks, logs or calls anything else. A watcher thread of the device notices a
// stream that PortAudio ended on its own (the server went away, the device was pulled), or one
// whose callback stopped coming for 5 s, and calls deviceFailed with the reason, which the
// engine logs. start and stop come from any thread, deviceFailed's included.
class PortAudioDevice final : public CaptureDevice {
public:
    // The input device whose name is name (exactly, else the one whose name contains it, any
    // case), or the default input for an empty name or "default". NoCaptureDevice when the
    // machine has none at all; DeviceNotFound when name matches none or several.
    static CaptureDeviceOrError open(std::string_view name);
    ~PortAudioDevice() override;

    std::string description() const override { return description_; }
    CaptureFormat format() const override { return format_; }
    bool deliversInRealTime() const override { return true; }
    // False once PortAudio has ended the stream on its own, or after stop.
    bool isRunning() const override { return running_.load() && !streamEnded_.load(); }

    kest::NSErrorRef start(CaptureSink& sink) override;
    // Gates the callback shut (waiting only for a copy in progress), joins the watcher, then
    // aborts and closes the stream. Pa_StopStream is never used: it waits for buffers that a
    // silent source may never send. A close that still hangs is abandoned after a bounded wait.
    void stop() noexcept override;

    PortAudioDevice(int deviceIndex, std::string description, CaptureFormat format);

private:
    static int streamCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                              unsigned long statusFlags, void* self);
    static void streamFinished(void* self);
    void closeStream(PaStream* stream) noexcept;

    const int deviceIndex_;
    const std::string description_;
    const CaptureFormat format_;

    pell::Mutex controlMutex_;       // start and stop from outside the watcher thread
    PaStream* stream_ PELL_GUARDED_BY(controlMutex_) = nullptr;
    backend::EndWatcher watcher_;
    std::atomic<bool> abandonedStream_{false};

    // Read by the callback: lock-free words only.
    std::atomic<CaptureSink*> sink_{nullptr};
    std::atomic<int> callbacksInFlight_{0};
    std::atomic<std::uint64_t> callbacks_{0};  // every callback so far, for the watcher's stall check
    std::atomic<bool> streamEnded_{false};  // set from PortAudio's finished callback
    std::atomic<bool> running_{false};
};

// The input devices PortAudio sees, or an empty list when it cannot initialise.
std::vector<CaptureDeviceInfo> listPortAudioDevices();

}  // namespace av
