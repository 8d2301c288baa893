#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

namespace av {

// One initialisation of PortAudio, undone when its last holder lets go, and what PortAudio's
// callbacks of one stream reach (PortAudioDevice.cpp).
class PortAudioLibrary;
struct PortAudioStreamGate;

// An input device reached through PortAudio (ALSA, OSS or JACK; PulseAudio and PipeWire through
// ALSA's "default" and "pulse" devices). Its format is the device's default rate, at most two of
// its channels, float32 non-interleaved.
//
// ALSA's pulse plugin waits without end on a server that has stopped answering, in whatever call
// it is making. So every PortAudio call that may talk to a device or its server runs on a thread
// of its own under a deadline (backend::callWithin): initialising and finding the device in open,
// opening and starting the stream in start, aborting and closing it in stop. A call past its
// deadline is abandoned with what it holds (the stream, PortAudio's initialisation), and an
// error says so; if it ever returns, its thread undoes it.
//
// Threads: PortAudio's real-time callback only copies the block into CaptureSink::deliver; it
// never allocates, locks, logs or calls anything else. It reaches the sink through a gate of its
// stream's own, never through the device, which a stream abandoned in a stuck call may outlive.
// A watcher thread of the device notices a stream that PortAudio ended on its own (the server
// went away, the device was pulled), or one whose callback stopped coming for 5 s, and calls
// deviceFailed with the reason, which the engine logs. start and stop come from any thread,
// deviceFailed's included.
class PortAudioDevice final : public CaptureDevice {
public:
    // The input device whose name is name (exactly, else the one whose name contains it, any
    // case), or the default input for an empty name or "default". NoCaptureDevice when the
    // machine has none at all; DeviceNotFound when name matches none or several;
    // ServerNotAnswering when PortAudio does not answer within the deadline.
    static CaptureDeviceOrError open(std::string_view name);
    ~PortAudioDevice() override;

    std::string description() const override { return description_; }
    CaptureFormat format() const override { return format_; }
    bool deliversInRealTime() const override { return true; }
    // False once PortAudio has ended the stream on its own (as the watcher saw), or after stop.
    bool isRunning() const override { return running_.load() && !streamEnded_.load(); }

    // DeviceStartFailed, with the reason, when the stream cannot be opened or started, or when
    // PortAudio does not open and start it within the deadline.
    kest::NSErrorRef start(CaptureSink& sink) override;
    // Gates the callback shut (waiting only for a copy in progress), joins the watcher, then
    // aborts and closes the stream. Pa_StopStream is never used: it waits for buffers that a
    // silent source may never send. A close that hangs is abandoned after a bounded wait.
    void stop() noexcept override;

    PortAudioDevice(int deviceIndex, std::string description, CaptureFormat format, std::shared_ptr<const PortAudioLibrary> library);

private:
    void closeStream(PaStream* stream, std::shared_ptr<PortAudioStreamGate> gate) noexcept;

    const int deviceIndex_;
    const std::string description_;
    const CaptureFormat format_;
    // Held while the device lives; each stream's calls hold it too, so that PortAudio is never
    // terminated under a stream that a stuck call still has.
    const std::shared_ptr<const PortAudioLibrary> library_;

    pell::Mutex controlMutex_;       // start and stop from outside the watcher thread
    PaStream* stream_ PELL_GUARDED_BY(controlMutex_) = nullptr;
    std::shared_ptr<PortAudioStreamGate> gate_ PELL_GUARDED_BY(controlMutex_);
    backend::EndWatcher watcher_;

    std::atomic<bool> streamEnded_{false};  // set by the watcher when PortAudio ended the stream
    std::atomic<bool> running_{false};
};

// The input devices PortAudio sees, or an empty list when it cannot initialise;
// ServerNotAnswering when it does not answer within the deadline.
CaptureDevicesOrError listPortAudioDevices();

}  // namespace av
