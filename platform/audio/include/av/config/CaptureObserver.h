#pragma once

#include <cstdint>
#include <string>

#include "kest/NSError.h"

namespace av {

// The device a recording captures from, as a host sees it.
struct RecordingDevice {
    // What the settings named ("default", "pulse:NAME", "tone", ...).
    std::string requested;
    // What was opened, as the platform log has it ("pulse: alsa_input.usb-...", "tone: 1000 Hz sine").
    std::string description;
    double sampleRate = 0.0;
    std::uint32_t channelCount = 0;
    // True when the device is not the one asked for but a stand-in (the built-in tone where
    // "default" found no capture device at all).
    bool fallback = false;
    // True when the source can wait for a consumer that falls behind (a file, a pipe, a generated
    // signal) instead of losing audio, as a microphone or a sound server must.
    bool canWait = false;
    // True when the source hands over its audio as fast as it is taken, on no clock (an unpaced
    // file or signal): nobody waits for its frames as they come.
    bool unpaced = false;
};

// One block that the engine cuts from the device's audio and hands to its tap.
struct CapturedBlock {
    // Device frames before this block since the engine started (the tap's AVAudioTime), and its length.
    std::int64_t sampleTime = 0;
    std::uint32_t frames = 0;
    double sampleRate = 0.0;
    // When the block's first frame was captured, in nanoseconds of std::chrono::steady_clock
    // (CLOCK_MONOTONIC): from the device's own timing where the backend has it (the sound
    // server's source latency, PortAudio's input time), else the time the audio arrived less the
    // audio that arrived with and after it.
    std::int64_t capturedAtNs = 0;
    // Whether another whole block was already waiting when this one was handed over, so follows
    // at once: a host may leave its consumer asleep until the last of them.
    bool moreReady = false;
};

// Why device time went uncaptured.
enum class CaptureGapKind {
    // The ring had no room: the recording fell behind the device, whose audio was dropped.
    overflow,
    // No device delivered: between a device or its server going away and its return.
    noDevice,
    // The device delivered less audio than the time that passed (a server that moved or stalled
    // its stream).
    shortfall,
    // The tap (the host's code) failed on a block, whose audio is lost: a loss on this side.
    tapFailed,
};

// Why a device stopped delivering.
enum class CaptureEndReason {
    // It ran out on its own without a fault (a file played once reached its end).
    finished,
    // A fault: a read or decode error, a server or device that went away for good.
    failed,
};

// How a host learns what happened to the capture devices of its recordings, without reading
// log text. Install one with AudioPlatform::setCaptureObserver (or with the recording's other
// wishes, setRecordingRequest) before starting.
//
// Threads: every call comes from a platform thread that may block briefly (the permission-answer
// thread for opened/openFailed/started/startFailed, the capture or a backend's watcher thread for
// the rest), never from a device's real-time callback. blockCaptured and captureGap come on the
// engine's capture thread, so an observer that does more than note a few numbers there slows the
// capture down. Calls for one recording come in the order below;
// recordings do not overlap in the module, so neither do their calls. An observer must not call
// back into the engine or the module from these calls (a stop from here would wait for itself);
// hand the report to a thread of its own.
class CaptureObserver {
public:
    virtual ~CaptureObserver() = default;

    // A device was opened for a starting engine.
    virtual void deviceOpened(const RecordingDevice& device) noexcept { (void)device; }
    // No device could be opened; error is the platform's, with its domain, code and English text.
    virtual void deviceOpenFailed(const std::string& requested, const kest::NSErrorRef& error) noexcept {
        (void)requested;
        (void)error;
    }
    // The engine started and the device is delivering.
    virtual void deviceStarted(const RecordingDevice& device) noexcept { (void)device; }
    // The device was opened but could not be started; error is the platform's.
    virtual void deviceStartFailed(const RecordingDevice& device, const kest::NSErrorRef& error) noexcept {
        (void)device;
        (void)error;
    }
    // The device under a running recording was replaced (the server's default moved, the server
    // came back after a restart, a named device returned). The stream's format does not change:
    // the platform converts the new device to the format the recording started with.
    virtual void deviceChanged(const RecordingDevice& device, const std::string& why) noexcept {
        (void)device;
        (void)why;
    }
    // Device time that was not captured: the ring had no room (frames dropped), no device was
    // delivering (between a server going away and its return), the device delivered less than
    // the time that passed, or the tap failed on a block; kind says which. Nothing is put in the gap. deviceFrames counts frames
    // at deviceRate, each gap once.
    virtual void captureGap(std::uint64_t deviceFrames, double deviceRate, CaptureGapKind kind, const std::string& why) noexcept {
        (void)deviceFrames;
        (void)deviceRate;
        (void)kind;
        (void)why;
    }
    // The device stopped delivering on its own. Called on the capture thread once the tap has
    // returned from the recording's last block: no tap call follows. Not called for a stop the host
    // asked for.
    virtual void deviceEnded(CaptureEndReason reason, const std::string& why) noexcept {
        (void)reason;
        (void)why;
    }
    // The engine is about to hand block to the tap, on the capture thread: the tap's output for
    // it follows on the same thread before the next blockCaptured.
    virtual void blockCaptured(const CapturedBlock& block) noexcept { (void)block; }
};

}  // namespace av
