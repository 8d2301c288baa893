#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kest/NSError.h"
#include "pell/Result.h"

// What a host app can learn about the capture devices behind the audio platform. Their errors
// are in av/AudioPlatformErrors.h.
namespace av {

// One source that PELL_AUDIO_DEVICE (or AudioSettings::device) can name.
struct CaptureDeviceInfo {
    std::string device;             // the device string that selects it, e.g. "pulse:mic.monitor"
    std::string name;               // the device's own name, or a description of a built-in source
    std::string hostApi;            // the server ("pulseaudio"), "ALSA", "JACK"...; "built-in" for the tone and file sources
    double defaultSampleRate = 0;   // Hz; 0 where the source takes its rate from elsewhere (files)
    std::uint32_t channels = 0;     // channels the device offers; 0 for files (the file's own)
    bool isDefault = false;         // what "default" opens on this machine
    bool builtIn = false;           // a generated or file source rather than a device
    bool placeholder = false;       // a form to fill in ("file:PATH"), not a string that opens as it is
};

using CaptureDevicesOrError = pell::Result<std::vector<CaptureDeviceInfo>, kest::NSErrorRef>;

// The sources of the PulseAudio server, when one answers, then the input devices PortAudio sees
// (none when it is not built in), then the built-in "tone" and "file:PATH" sources. Connects to
// the server and opens and closes PortAudio on the caller's thread; may take a moment. A server
// that is there but does not answer within the settings' bound is an error
// (AudioErrorCode::ServerNotAnswering), not an empty list: PortAudio's ALSA devices would go
// through the same server and wait on it.
CaptureDevicesOrError listCaptureDevices();

}  // namespace av
