#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kest/NSError.h"

namespace av {

// The hardware format of a capture device: float32 non-interleaved frames at this rate.
struct CaptureFormat {
    double sampleRate = 0.0;
    std::uint32_t channelCount = 0;
};

// Where a started device delivers its audio; implemented by the engine.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;

    // Called on the device's own thread (for real devices its real-time callback) with
    // non-interleaved float frames, one array per channel of the device's format. Never blocks,
    // allocates, locks or logs; frames that do not fit are dropped and counted.
    virtual void deliver(const float* const* channels, std::uint32_t frames) noexcept = 0;

    // As deliver(), for a device that knows when its audio was captured: capturedAtNs is when the
    // first of these frames was, in nanoseconds of std::chrono::steady_clock. Same thread and
    // rules as deliver(). A sink that keeps no timing ignores it.
    virtual void deliverCaptured(const float* const* channels, std::uint32_t frames, std::int64_t capturedAtNs) noexcept {
        (void)capturedAtNs;
        deliver(channels, frames);
    }

    // As deliver, with the channels interleaved (frame after frame, channels samples each), as a
    // sound server hands them over. The engine's ring stores them so: it takes them as they are.
    // This default, for sinks that only take channel arrays, transposes them a piece at a time
    // through a buffer on the stack.
    virtual void deliverInterleaved(const float* samples, std::uint32_t channels, std::uint32_t frames) noexcept {
        constexpr std::uint32_t kSamples = 2048;
        constexpr std::uint32_t kMostChannels = 64;
        if (channels == 0 || channels > kMostChannels) return;
        float planar[kSamples];
        const float* pointers[kMostChannels];
        const std::uint32_t piece = kSamples / channels;
        for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = planar + c * piece;
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n = std::min(piece, frames - done);
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::uint32_t c = 0; c < channels; ++c) planar[c * piece + i] = samples[(done + i) * channels + c];
            deliver(pointers, n);
            done += n;
        }
    }

    // As deliverInterleaved, for a device that knows when its audio was captured (as
    // deliverCaptured). A sink that keeps no timing ignores it.
    virtual void deliverInterleavedCaptured(const float* samples, std::uint32_t channels, std::uint32_t frames,
                                            std::int64_t capturedAtNs) noexcept {
        (void)capturedAtNs;
        deliverInterleaved(samples, channels, frames);
    }

    // The device ended on its own (its server went away, it was unplugged, a file source reached
    // its end). Called at most once per start, from a thread that may block, never from the
    // real-time callback.
    virtual void deviceEnded(const std::string& reason) noexcept = 0;

    // The device ended because of a fault: a read or decode error part way through a file, a
    // device or server that went away. As deviceEnded, but what was delivered is incomplete.
    virtual void deviceFailed(const std::string& reason) noexcept { deviceEnded(reason); }

    // The server moved the device's stream to another source (its default changed under a device
    // that follows it): source is the new one's name, sourceFormat its own rate and channels. The
    // device's format() is unchanged, as the server converts the source into the stream's format,
    // and its description() names the new source by now. Called from a thread that may block,
    // never from the real-time callback nor under the server library's lock.
    virtual void deviceMoved(const std::string& source, CaptureFormat sourceFormat) noexcept {
        (void)source;
        (void)sourceFormat;
    }

    // The frames the sink wants handed over at a time: one block, or with relaxed latency the
    // blocks it gathers before it wakes. A device that can choose how much it hands over at a time
    // (a sound server's fragment) delivers about this much, so that one delivery wakes the sink
    // once. 0 when the sink has no preference. Asked at start, not from the real-time callback.
    virtual std::uint32_t deliveryFrames() const noexcept { return 0; }

    // Waits until every whole block delivered so far has been handed to the tap and the tap has
    // returned, or the timeout passes. For devices paced from outside, such as the test device and
    // the unpaced sources. Once it returns true the sink takes at least eight blocks
    // (deliveryFrames) without dropping any.
    virtual bool waitUntilDrained(std::chrono::milliseconds timeout) noexcept = 0;
    // Whether frames more frames fit in the sink now without dropping any. A device whose source
    // can wait asks before delivering and, while it is false, waits with waitUntilDrained.
    virtual bool hasRoomFor(std::uint32_t frames) const noexcept {
        (void)frames;
        return true;
    }
    // Whether a device that isUnpaced may go on delivering for as long as hasRoomFor allows and
    // wait only then: the sink looks at what it was given once the device waits
    // (waitUntilDrained), and lets it go on once it has drained to a low mark, so that both sides
    // wake once a ring's worth rather than once a hand-over. Asked at start, after the feed is set.
    virtual bool takesUntilFull() const noexcept { return false; }
    // Whether the sink takes the audio of a device that deliversOnRequest on its own thread,
    // asking for it with CaptureDevice::pull whenever it has room, instead of from a thread of
    // the device's: no hand-over between two threads, so neither ever waits for the other. Asked
    // at start, after the feed is set.
    virtual bool pullsOnRequest() const noexcept { return false; }
};

// One source of captured audio behind the engine's input node. A device is opened when it is
// made (so its format is known before it starts) and closed when it is destroyed.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;

    // What the device is, for the platform log ("portaudio: default", "tone: 1000 Hz sine").
    virtual std::string description() const = 0;
    virtual CaptureFormat format() const = 0;
    // A block size the device dictates to the engine instead of the engine's own choice; only
    // the test device has one.
    virtual std::optional<std::uint32_t> blockFrames() const { return std::nullopt; }

    // Whether the device stands for the system's default rather than one the user named: when it
    // fails under a recording, the platform opens the default again, whatever it is by then.
    virtual bool followsDefault() const { return false; }
    // Whether the device delivers as time passes (a sound server's source, a sound card), so that
    // audio it falls behind the clock by was lost on its side (a stream the server moved or
    // stalled), not merely late. Files and generated sources are not.
    virtual bool deliversInRealTime() const { return false; }

    // Whether a started device is delivering; a device that ended on its own is not.
    virtual bool isRunning() const { return true; }
    // Whether the device's source can wait for a consumer that falls behind (a file, a pipe, a
    // generated signal) instead of losing audio, as a microphone or a sound server must.
    virtual bool canWait() const { return false; }
    // Whether the device's source hands over its audio as fast as the sink takes it, on no clock
    // (an unpaced file or signal, which canWait).
    virtual bool isUnpaced() const { return false; }
    // Whether the device stands in for the one asked for (the built-in tone where "default"
    // found no capture device at all).
    virtual bool isFallback() const { return false; }
    // Whether the device can hand over its audio on the sink's thread when the sink asks (pull),
    // rather than from a thread of its own: an unpaced source that can wait.
    virtual bool deliversOnRequest() const { return false; }
    // Only for a device that deliversOnRequest, started on a sink that pullsOnRequest, on the
    // sink's thread: delivers while the sink has room for the next delivery (a bounded number of
    // times), and tells the sink from this call when the source ends (deviceEnded or
    // deviceFailed). True when it delivered; false once it has ended or is stopped, and for any
    // other device, which delivers from its own thread. A stop waits for a pull in progress.
    virtual bool pull() noexcept { return false; }

    // Starts delivering to sink; nothing on success, the platform's error otherwise.
    virtual kest::NSErrorRef start(CaptureSink& sink) = 0;
    // Stops delivering. Once it returns no sink call is running and none follows. Returns within
    // a bounded time whatever the device does, and may be called in any state.
    virtual void stop() noexcept = 0;
};

}  // namespace av
