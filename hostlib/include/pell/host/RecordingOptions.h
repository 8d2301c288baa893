#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pell/host/FrameProcessor.h"

namespace pell::host {

// How soon frames must reach the host. Interactive: each as soon as its block is captured.
// Relaxed: the sound server may gather about half a second of audio before it wakes the process,
// which costs the machine less; the frames (one per block, the same bytes) then come in bursts.
enum class Latency { Interactive, Relaxed };

struct RecordingOptions {
    // A device string ("default", "tone:440", "file:PATH?speed=1", "pulse:NAME", ...), for this
    // recording alone; nothing takes the platform's settings (PELL_AUDIO_DEVICE, else "default",
    // unless the host set another).
    std::optional<std::string> device{};
    // The frames' rate in Hz, a whole number from 1000 to 384000; nothing keeps the module's
    // (16000 unless changed).
    std::optional<double> targetSampleRate{};
    // How long a device that goes away under this recording (a server restarted, a named source
    // removed or suspended) may take to return before the recording ends as failed, from 0 (it
    // ends at once) to 24 hours; meanwhile the platform reopens it, and a DeviceReport and a
    // GapReport tell of its return. For this recording only: nothing keeps the platform's
    // (PELL_AUDIO_RECONNECT, else 10 s for the server's default and none for a named device).
    std::optional<std::chrono::milliseconds> reconnect{};
    // Frames the queue holds for a host that does not keep up; beyond it frames are dropped and
    // counted. 256 is about 10 s of the module's frames.
    std::size_t queueFrames = 256;
    // Nothing keeps the platform's (PELL_CAPTURE_LATENCY, else interactive).
    std::optional<Latency> latency{};
    // A full queue makes a source that can wait (a file, a pipe, a generated signal) wait for the
    // host instead of losing frames: nothing of a file is dropped, the recording merely goes at
    // the host's pace. A live device's frames are still dropped and counted, for its capture
    // thread is never held. A stop ends the wait at once.
    bool waitWhenFull = false;
    // Called whenever a report is ready to be taken (a frame, a drop, an error, the end), from any
    // thread, the capture thread included: it must not block or call back into the recording;
    // post a wake-up to the thread that takes the reports. May be empty.
    std::function<void()> wake{};
    // Optional: a stage the frames pass through on the capture thread before the queue.
    std::shared_ptr<FrameProcessor> processor{};
    // Frames wake the host (wake, and a waiting next) once this many samples wait since it was
    // last woken, not for every frame (or burst of frames): for a host that writes them where
    // nobody watches them grow, which then wakes less often. Every other report, and a frame that
    // finds the queue full, still wake it at once. 0 wakes it for every frame.
    std::uint64_t wakeSamples = 0;
    // With wakeSamples: from the frame that brings the samples made to this count on, every frame
    // wakes the host, for a host that stops at a length and wants the frame that reaches it at once.
    std::optional<std::uint64_t> wakeEveryFrameFrom{};
    // For a source that goes on no clock (an unpaced file or signal) and waits for a full queue
    // (waitWhenFull): frames wake the host once this many samples wait, however they come, and
    // not at the end of each burst, for the source never pauses; fewer wake-ups on both sides at
    // the cost of the frames held meanwhile. Other reports, a full queue and wakeEveryFrameFrom
    // still wake it. 0 keeps the rules above.
    std::uint64_t unpacedWakeSamples = 0;
};

}  // namespace pell::host
