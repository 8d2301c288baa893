#include "av/backend/CaptureDevice.h"
#include "selection/BackendSelection.h"

#include "BackendSupport.h"
#include "kest/Foundation.h"
#include "selection/BackendPlugins.h"
#include "selection/DefaultPlatform.h"
#include "selection/FallbackDevice.h"
#if PELL_HAVE_SNDFILE
#include "file/FileDevice.h"
#endif

namespace av {

namespace {


bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

CaptureDeviceOrError chosen(CaptureDeviceOrError result) {
    if (result.ok()) kest::NSLog("audio capture device: %@", {result.value()->description()});
    return result;
}

bool hasCode(const kest::NSErrorRef& error, AudioErrorCode code) { return error && error->code() == static_cast<long>(code); }

constexpr BackendPluginName kPulsePlugin{"libavaudio-pulse.so", "PulseAudio", "libpulse0"};
constexpr BackendPluginName kPortAudioPlugin{"libavaudio-portaudio.so", "PortAudio", "libportaudio2"};

CaptureBackends::Opener pluginOpener(const BackendPluginName& name) {
    return [&name](std::string_view device) -> CaptureDeviceOrError {
        auto plugin = loadBackendPlugin(name);
        if (!plugin.ok()) return plugin.error();
        return plugin.value()->open(device);
    };
}

// A backend whose library is missing has nothing to list.
CaptureDevicesOrError pluginDevices(const BackendPluginName& name) {
    auto plugin = loadBackendPlugin(name);
    if (plugin.ok()) return plugin.value()->list();
    return std::vector<CaptureDeviceInfo>{};
}

kest::NSErrorRef pluginServerSilence() {
    auto plugin = loadBackendPlugin(kPulsePlugin);
    return plugin.ok() && plugin.value()->serverSilence ? plugin.value()->serverSilence() : nullptr;
}

CaptureDeviceOrError openTone(std::string_view options, const CaptureBackends& backends) {
    auto signal = parseToneSignal(options);
    if (!signal.ok()) return signal.error();
    return openToneDevice(signal.value(), backends.clock);
}

CaptureDevicesOrError toneEntry() {
    const ToneSignal tone = fallbackTone();
    return std::vector<CaptureDeviceInfo>{{"tone", "built-in generated source (tone:1000, tone:sweep, tone:noise, tone:silence)", "built-in", tone.sampleRate,
             tone.channels, false, true}};
}

CaptureDeviceOrError openFile([[maybe_unused]] std::string_view options, [[maybe_unused]] const CaptureBackends& backends) {
#if PELL_HAVE_SNDFILE
    auto playback = parseFilePlayback(options);
    if (!playback.ok()) return playback.error();
    return openFileDevice(playback.value(), backends.clock);
#else
    return makeAudioError(AudioErrorCode::BackendUnavailable, "libsndfile is not built in");
#endif
}

CaptureDevicesOrError fileEntry() {
    return std::vector<CaptureDeviceInfo>{{"file:PATH", "a sound file at its own rate and channels (file:PATH?loop=1&speed=N)", "built-in", 0, 0, false, true, true}};
}

// Every device-string prefix and the backend behind it, in the order "default" tries them and
// the device list shows them.
struct DeviceBackend {
    std::string_view prefix;
    std::string_view label;        // for "... is not built in"
    std::string_view separators;   // what may follow the prefix: "pulse:NAME", "tone?rate=8000"
    bool bareOpensDefault;         // "pulse" alone is "pulse:default"
    // A backend reached through an opener of CaptureBackends (a plug-in, or a test's stand-in),
    // asked by "default" for its default device when followsDefault; null for the built-in sources.
    CaptureBackends::Opener CaptureBackends::*opener;
    bool followsDefault;
    // PortAudio's ALSA devices reach a PulseAudio server through ALSA's plugin, which waits for
    // ever on one that does not answer: such a backend asks CaptureBackends::silentServer first.
    bool waitsOnASilentServer;
    // The built-in sources: opened from the text after the prefix ("" or ":440?rate=8000").
    CaptureDeviceOrError (*openBuiltIn)(std::string_view rest, const CaptureBackends&);
    CaptureDevicesOrError (*list)();
};

const DeviceBackend kBackends[] = {
    {"pulse", "PulseAudio", ":", true, &CaptureBackends::pulse, true, false, nullptr, [] { return pluginDevices(kPulsePlugin); }},
    {"portaudio", "PortAudio", ":", true, &CaptureBackends::portAudio, true, true, nullptr, [] { return pluginDevices(kPortAudioPlugin); }},
    {"tone", "the tone", ":?", true, nullptr, false, false, openTone, toneEntry},
    {"file", "libsndfile", ":", false, nullptr, false, false,
     [](std::string_view rest, const CaptureBackends& b) { return openFile(rest.substr(1), b); }, fileEntry},
};

bool builtInto(const DeviceBackend& row, const CaptureBackends& backends) {
    if (row.opener) return static_cast<bool>(backends.*row.opener);
    return row.prefix != "file" || backends.haveFiles;
}

// The row the text names, and the text after its prefix.
const DeviceBackend* rowFor(std::string_view text, std::string_view& rest) {
    for (const DeviceBackend& row : kBackends) {
        if (!startsWith(text, row.prefix)) continue;
        rest = text.substr(row.prefix.size());
        if (rest.empty() ? row.bareOpensDefault : row.separators.find(rest.front()) != std::string_view::npos) return &row;
    }
    return nullptr;
}

// The first backend in the table that has a default device. Only a machine without one (no
// server, no device, its library missing) moves on to the next; a device that is there but fails
// is the user's to know about.
CaptureDeviceOrError openDefault(const CaptureBackends& backends) {
    std::string why = "neither PulseAudio nor PortAudio is built in";
    for (const DeviceBackend& row : kBackends) {
        if (!row.followsDefault || !builtInto(row, backends)) continue;
        CaptureDeviceOrError device = (backends.*row.opener)("");
        if (device.ok()) return chosen(std::move(device));
        const kest::NSErrorRef& error = device.error();
        if (!hasCode(error, AudioErrorCode::NoCaptureDevice) && !hasCode(error, AudioErrorCode::NoServer) &&
            !hasCode(error, AudioErrorCode::BackendUnavailable))
            return device;
        why = error->localizedDescription();
    }
    if (!backends.toneFallback)
        return makeAudioError(AudioErrorCode::NoCaptureDevice, "no capture device (" + why + "), and the fallback to the built-in tone is turned off");
    CaptureDeviceOrError tone = openToneDevice(fallbackTone(), backends.clock);
    kest::NSLog("no capture device (%@); capturing the built-in %@ instead", {why, tone.value()->description()});
    return std::make_unique<FallbackDevice>(std::move(tone).value());
}

}  // namespace

CaptureBackends CaptureBackends::builtIn() {
    CaptureBackends backends;
    backends.pulse = pluginOpener(kPulsePlugin);
    backends.portAudio = pluginOpener(kPortAudioPlugin);
    backends.silentServer = pluginServerSilence;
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
    if (text == "scripted") {
        return makeAudioError(AudioErrorCode::BadDeviceString, "\"scripted\" is the platform's test device; it is not opened from settings here");
    }
    std::string_view rest;
    const DeviceBackend* row = rowFor(text, rest);
    if (!row) {
        return makeAudioError(AudioErrorCode::BadDeviceString,
                            "unknown capture device \"" + std::string(text) +
                                "\" (expected default, pulse:SOURCE, portaudio:NAME, file:PATH or tone:SIGNAL)");
    }
    if (!builtInto(*row, backends))
        return makeAudioError(AudioErrorCode::BackendUnavailable, "\"" + std::string(text) + "\": " + std::string(row->label) + " is not built in");
    if (!row->opener) return chosen(row->openBuiltIn(rest, backends));
    if (row->waitsOnASilentServer && backends.silentServer)
        if (auto silence = backends.silentServer()) return silence;
    const std::string_view name = rest.size() > 1 ? rest.substr(1) : std::string_view("default");
    return chosen((backends.*row->opener)(name));
}

std::optional<std::filesystem::path> AudioSettings::sourceFile() const {
#if PELL_HAVE_SNDFILE
    if (!startsWith(device, "file:")) return std::nullopt;
    auto playback = parseFilePlayback(std::string_view(device).substr(5));
    if (playback.ok()) return playback->path;
#endif
    return std::nullopt;
}

CaptureDeviceOrError openDeviceFromSettings(const AudioSettings& settings) {
    CaptureBackends backends = CaptureBackends::builtIn();
    backends.toneFallback = settings.toneFallback;
    return openDevice(settings.device, backends);
}

CaptureDevicesOrError listCaptureDevices() {
    const CaptureBackends backends = CaptureBackends::builtIn();
    std::vector<CaptureDeviceInfo> devices;
    bool anyDefault = false;
    for (const DeviceBackend& row : kBackends) {
        if (!builtInto(row, backends)) continue;
        auto listed = row.list();
        if (!listed.ok()) return listed.error();
        for (auto& d : listed.value()) {
            // "default" opens the first backend's default only: a later one's, or the tone's,
            // only where none before it had one.
            d.isDefault = row.followsDefault ? d.isDefault && !anyDefault : false;
            devices.push_back(std::move(d));
        }
        for (const auto& d : devices) anyDefault = anyDefault || d.isDefault;
    }
    for (auto& d : devices) {
        if (d.device == "tone") d.isDefault = !anyDefault;
    }
    return devices;
}

}  // namespace av
