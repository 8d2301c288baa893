#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a host app can learn about the capture devices behind the audio platform, and the error
// codes the capture backends report.
namespace av {

// The domain of every NSError a capture backend or the device selection makes.
inline constexpr std::string_view kCaptureErrorDomain = "av.capture";

// Stable codes of those errors. The description of each error says what went wrong in words,
// with the underlying library's own code and text where there is one.
enum class CaptureErrorCode : long {
    BadDeviceString = 1,     // the device string (or its options) cannot be parsed
    DeviceNotFound = 2,      // an explicitly named device is not there
    NoCaptureDevice = 3,     // the machine has no capture device at all
    BackendUnavailable = 4,  // the backend the string names was not built in
    DeviceOpenFailed = 5,    // the device exists but cannot be opened in its format
    DeviceStartFailed = 6,   // the device could not be started
    FileUnreadable = 7,      // missing, unreadable or not an audio file
    FileMalformed = 8,       // an audio file whose format cannot be captured from
    AlreadyStarted = 9,      // start called on a device that is running
    NoServer = 10,           // the sound server the device needs does not answer
};

// A short name for a code, for logs ("device not found").
const char* captureErrorText(CaptureErrorCode code);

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

// The sources of the PulseAudio server, when one answers, then the input devices PortAudio sees
// (none when it is not built in), then the built-in "tone" and "file:PATH" sources. Connects to
// the server and opens and closes PortAudio on the caller's thread; may take a moment.
std::vector<CaptureDeviceInfo> listCaptureDevices();

}  // namespace av
