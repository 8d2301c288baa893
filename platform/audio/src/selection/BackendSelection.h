#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "av/config/AudioPlatform.h"
#include "paced/PacingClock.h"
#include "tone/ToneDevice.h"

namespace av {

// The backends the device selection can reach. builtIn() is what this build has: PulseAudio and
// PortAudio through their plug-ins, loaded on first use (BackendPlugins.h); tests replace the
// openers to stand for machines with and without a sound server and capture devices.
struct CaptureBackends {
    using Opener = std::function<CaptureDeviceOrError(std::string_view name)>;
    // Opens a PulseAudio source by name ("" for the server's default, as PulseDevice::open).
    // Empty where the selection is not to reach PulseAudio at all.
    Opener pulse;
    // Opens a PortAudio input by name ("" for the default input, as PortAudioDevice::open).
    // Empty where the selection is not to reach PortAudio at all.
    Opener portAudio;
    bool haveFiles = false;
    // The error of a PulseAudio server that is there but does not answer, nothing otherwise;
    // asked before PortAudio is used. Nothing too where PulseAudio's library is missing.
    std::function<kest::NSErrorRef()> silentServer;
    // Whether "default" on a machine without any capture device captures the built-in tone
    // (as a FallbackDevice) or fails with NoCaptureDevice.
    bool toneFallback = true;
    // For the tone and file sources; null for the steady clock.
    std::shared_ptr<PacingClock> clock;

    static CaptureBackends builtIn();
};

// What "default" captures on a machine without any capture device.
ToneSignal fallbackTone();

// The one place that turns a device string into a device:
//   "" or "default"          the PulseAudio server's default source when a server answers and
//                            has one, else PortAudio's default input; the fallback tone when the
//                            machine has no capture device at all
//   "pulse[:NAME]"           a PulseAudio source by its server's name ("default", "@DEFAULT_SOURCE@"
//                            or none: the server's default, followed when it changes); missing is
//                            an error, never a fallback
//   "portaudio[:NAME]"       a PortAudio input by name ("default" or none: the default input);
//                            missing is an error, never a fallback
//   "file:PATH[?OPTIONS]"    a sound file (FileDevice.h)
//   "tone[:SIGNAL]"            the generated source (ToneDevice.h)
// Logs the device it chose, or the fallback, in one platform-log line. "scripted" is the
// platform's own test device and is refused here.
CaptureDeviceOrError openDevice(std::string_view deviceString, const CaptureBackends& backends);

}  // namespace av
