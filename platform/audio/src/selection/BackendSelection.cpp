#include "av/backend/CaptureDevice.h"
#include "selection/BackendSelection.h"

#include "BackendSupport.h"
#include "kest/Foundation.h"
#include "selection/DefaultPlatform.h"
#include "selection/FallbackDevice.h"
#if PELL_HAVE_PORTAUDIO
#include "portaudio/PortAudioDevice.h"
#endif
#if PELL_HAVE_PULSE
#include "pulse/PulseDevice.h"
#endif
#if PELL_HAVE_SNDFILE
#include "file/FileDevice.h"
#endif

namespace av {

namespace {

using backend::captureError;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool holdsError(const CaptureDeviceOrError& result) { return std::holds_alternative<kest::NSErrorRef>(result); }

CaptureDeviceOrError chosen(CaptureDeviceOrError result) {
    if (!holdsError(result)) kest::NSLog("audio capture device: %@", {std::get<CaptureDeviceRef>(result)->description()});
    return result;
}

bool hasCode(const kest::NSErrorRef& error, AudioErrorCode code) { return error && error->code() == static_cast<long>(code); }

// The first backend in the list that has a default device. Only a machine without one (no server,
// no device) moves on to the next; a device that is there but fails is the user's to know about.
CaptureDeviceOrError openDefault(const CaptureBackends& backends) {
    std::string why = "neither PulseAudio nor PortAudio is built in";
    for (const auto* opener : {&backends.pulse, &backends.portAudio}) {
        if (!*opener) continue;
        CaptureDeviceOrError device = (*opener)("");
        if (!holdsError(device)) return chosen(std::move(device));
        const kest::NSErrorRef& error = std::get<kest::NSErrorRef>(device);
        if (!hasCode(error, AudioErrorCode::NoCaptureDevice) && !hasCode(error, AudioErrorCode::NoServer)) return device;
        why = error->localizedDescription();
    }
    if (!backends.toneFallback)
        return captureError(AudioErrorCode::NoCaptureDevice, "no capture device (" + why + "), and the fallback to the built-in tone is turned off");
    CaptureDeviceOrError tone = openToneDevice(fallbackTone(), backends.clock);
    kest::NSLog("no capture device (%@); capturing the built-in %@ instead", {why, std::get<CaptureDeviceRef>(tone)->description()});
    return std::make_unique<FallbackDevice>(std::move(std::get<CaptureDeviceRef>(tone)));
}

}  // namespace

CaptureBackends CaptureBackends::builtIn() {
    CaptureBackends backends;
#if PELL_HAVE_PULSE
    backends.pulse = [](std::string_view name) { return PulseDevice::open(name); };
#endif
#if PELL_HAVE_PORTAUDIO
    backends.portAudio = [](std::string_view name) { return PortAudioDevice::open(name); };
#endif
#if PELL_HAVE_PULSE
    backends.silentServer = [] { return pulseServerSilence(); };
#endif
#if PELL_HAVE_SNDFILE
    backends.haveFiles = true;
#endif
    return backends;
}

ToneSignal fallbackTone() {
    ToneSignal tone;
    tone.kind = ToneSignal::Kind::Sine;
    tone.frequency = 1000;
    tone.levelDbfs = -20;
    tone.sampleRate = 48000;
    tone.channels = 1;
    return tone;
}

CaptureDeviceOrError openDevice(std::string_view text, const CaptureBackends& backends) {
    if (text.empty() || text == "default") return openDefault(backends);

    if (text == "portaudio" || startsWith(text, "portaudio:")) {
        if (!backends.portAudio) return captureError(AudioErrorCode::BackendUnavailable, "\"" + std::string(text) + "\": PortAudio is not built in");
        // PortAudio's ALSA devices reach a PulseAudio server through ALSA's plugin, which waits
        // for ever on one that does not answer.
        if (backends.silentServer)
            if (auto silence = backends.silentServer()) return silence;
        const std::string_view name = text == "portaudio" ? std::string_view("default") : text.substr(10);
        return chosen(backends.portAudio(name.empty() ? std::string_view("default") : name));
    }
    if (text == "pulse" || startsWith(text, "pulse:")) {
        if (!backends.pulse) return captureError(AudioErrorCode::BackendUnavailable, "\"" + std::string(text) + "\": PulseAudio is not built in");
        return chosen(backends.pulse(text == "pulse" ? std::string_view("default") : text.substr(6)));
    }
    if (startsWith(text, "file:")) {
        if (!backends.haveFiles) return captureError(AudioErrorCode::BackendUnavailable, "\"" + std::string(text) + "\": libsndfile is not built in");
#if PELL_HAVE_SNDFILE
        auto playback = parseFilePlayback(text.substr(5));
        if (auto* error = std::get_if<kest::NSErrorRef>(&playback)) return *error;
        return chosen(openFileDevice(std::get<FilePlayback>(playback), backends.clock));
#endif
    }
    if (text == "tone" || startsWith(text, "tone:") || startsWith(text, "tone?")) {
        auto signal = parseToneSignal(text.substr(4));
        if (auto* error = std::get_if<kest::NSErrorRef>(&signal)) return *error;
        return chosen(openToneDevice(std::get<ToneSignal>(signal), backends.clock));
    }
    if (text == "scripted") {
        return captureError(AudioErrorCode::BadDeviceString, "\"scripted\" is the platform's test device; it is not opened from settings here");
    }
    return captureError(AudioErrorCode::BadDeviceString,
                        "unknown capture device \"" + std::string(text) + "\" (expected default, pulse:SOURCE, portaudio:NAME, file:PATH or tone:SIGNAL)");
}

std::optional<std::filesystem::path> AudioSettings::sourceFile() const {
#if PELL_HAVE_SNDFILE
    if (!startsWith(device, "file:")) return std::nullopt;
    auto playback = parseFilePlayback(std::string_view(device).substr(5));
    if (const auto* file = std::get_if<FilePlayback>(&playback)) return file->path;
#endif
    return std::nullopt;
}

CaptureDeviceOrError openDeviceFromSettings(const AudioSettings& settings) {
    CaptureBackends backends = CaptureBackends::builtIn();
    backends.toneFallback = settings.toneFallback;
    return openDevice(settings.device, backends);
}

CaptureDevicesOrError listCaptureDevices() {
    std::vector<CaptureDeviceInfo> devices;
#if PELL_HAVE_PULSE
    auto sources = listPulseSources();
    if (auto* error = std::get_if<kest::NSErrorRef>(&sources)) return *error;
    devices = std::move(std::get<std::vector<CaptureDeviceInfo>>(sources));
#endif
    bool anyDefault = false;
    for (const auto& d : devices) anyDefault = anyDefault || d.isDefault;
#if PELL_HAVE_PORTAUDIO
    // "default" opens PortAudio's default input only where no server gave one.
    for (auto& d : listPortAudioDevices()) {
        d.isDefault = d.isDefault && !anyDefault;
        devices.push_back(std::move(d));
    }
    for (const auto& d : devices) anyDefault = anyDefault || d.isDefault;
#endif
    const ToneSignal tone = fallbackTone();
    devices.push_back({"tone", "built-in generated source (tone:1000, tone:sweep, tone:noise, tone:silence)", "built-in", tone.sampleRate,
                       tone.channels, !anyDefault, true});
#if PELL_HAVE_SNDFILE
    devices.push_back({"file:PATH", "a sound file at its own rate and channels (file:PATH?loop=1&speed=N)", "built-in", 0, 0, false, true, true});
#endif
    return devices;
}

}  // namespace av
