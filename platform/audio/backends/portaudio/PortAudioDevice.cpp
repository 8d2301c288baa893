#include <system_error>
#include <thread>

#include "portaudio/PortAudioDevice.h"

#include <portaudio.h>
#if PELL_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "BackendSupport.h"
#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "kest/Foundation.h"
#include "kit/BoundedCall.h"
#include "pell/ThreadSafety.h"

// libjack, when PortAudio was built with JACK, prints to stderr every time it finds no JACK
// server. Weak, so a PortAudio without JACK leaves them null.
extern "C" {
__attribute__((weak)) void jack_set_error_function(void (*)(const char*));
__attribute__((weak)) void jack_set_info_function(void (*)(const char*));
}

namespace av {

namespace {


// How long stop waits for PortAudio to abort and close a stream before abandoning it.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// How long open, start and the device list wait for PortAudio (initialising, probing, opening
// and starting a stream) before abandoning the call: the longer of this and the settings'
// server timeout, since ALSA's pulse plugin talks to the server in each of them.
constexpr auto kCallTimeout = std::chrono::seconds(5);
// How often the watcher looks whether PortAudio ended the stream.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);
// A running stream whose callback has not come for this long has a host API stuck on its source
// (ALSA's pulse plugin on a server that stopped without closing its socket): it is ended as a
// failure, or the recording would wait for blocks for ever. Devices call back every few tens of
// milliseconds.
constexpr auto kSilentStreamLimit = std::chrono::seconds(5);

// PortAudio's text for err, with the host API's own code and text when it has one.
std::string paErrorText(PaError err) {
    std::string text = Pa_GetErrorText(err);
    text += " (PortAudio " + std::to_string(err) + ")";
    if (err == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo(); host && host->errorText) {
            text += "; host error " + std::to_string(host->errorCode) + ": " + host->errorText;
        }
    }
    return text;
}

#if PELL_HAVE_ALSA
void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}
#endif
void quietJack(const char*) {}
// What libjack's own default does, for JACK's messages after initialisation.
void jackToStderr(const char* message) { std::fprintf(stderr, "%s\n", message); }

// Quiets what ALSA and JACK print while PortAudio probes every card, plugin and server.
void quietProbing(bool quiet) {
#if PELL_HAVE_ALSA
    snd_lib_error_set_handler(quiet ? &quietAlsaError : nullptr);
#endif
    if (jack_set_error_function) jack_set_error_function(quiet ? &quietJack : &jackToStderr);
    if (jack_set_info_function) jack_set_info_function(quiet ? &quietJack : &jackToStderr);
}

// Pa_Initialize and Pa_Terminate are not thread-safe; every use goes through here. PortAudio
// counts nested initialisations itself.
pell::Mutex& libraryMutex() {
    static pell::Mutex mutex;
    return mutex;
}

PaError initialiseLibrary() {
    pell::MutexLock lock(libraryMutex());
    quietProbing(true);
    const PaError err = Pa_Initialize();
    quietProbing(false);
    return err;
}

void terminateLibrary() {
    pell::MutexLock lock(libraryMutex());
    Pa_Terminate();
}

std::chrono::milliseconds callTimeout() {
    return std::max<std::chrono::milliseconds>(kCallTimeout, AudioPlatform::shared().settings().serverTimeout);
}

std::string inSeconds(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
    return text;
}

std::uint32_t usableChannels(const PaDeviceInfo& info) { return static_cast<std::uint32_t>(std::min(info.maxInputChannels, 2)); }

std::string hostApiName(const PaDeviceInfo& info) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info.hostApi);
    return api && api->name ? api->name : "?";
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

PaStreamParameters inputParameters(int index, const CaptureFormat& format) {
    PaStreamParameters p{};
    p.device = index;
    p.channelCount = static_cast<int>(format.channelCount);
    p.sampleFormat = paFloat32 | paNonInterleaved;
    p.suggestedLatency = Pa_GetDeviceInfo(index)->defaultHighInputLatency;
    return p;
}

}  // namespace

class PortAudioLibrary {
public:
    // PortAudio initialised, or null with PortAudio's error in *error.
    static std::shared_ptr<const PortAudioLibrary> initialise(PaError* error) {
        *error = initialiseLibrary();
        if (*error != paNoError) return nullptr;
        return std::shared_ptr<const PortAudioLibrary>(new PortAudioLibrary);
    }
    ~PortAudioLibrary() { terminateLibrary(); }
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;

private:
    PortAudioLibrary() = default;
};

// Lock-free words only: the real-time callback reads them.
struct PortAudioStreamGate {
    std::atomic<CaptureSink*> sink{nullptr};
    std::atomic<int> callbacksInFlight{0};
    std::atomic<std::uint64_t> callbacks{0};  // every callback so far, for the watcher's stall check
    std::atomic<bool> ended{false};           // set from PortAudio's finished callback

    // Once it returns, no callback is in the sink and none will enter it. The count is raised
    // before the sink is read, and the sink cleared here before the count is read (both
    // sequentially consistent), so no copy in progress is missed.
    void shut() noexcept {
        sink.store(nullptr);
        while (callbacksInFlight.load() != 0) std::this_thread::yield();
    }
};

namespace {

int streamCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags,
                   void* user) {
    auto* gate = static_cast<PortAudioStreamGate*>(user);
    gate->callbacksInFlight.fetch_add(1);
    gate->callbacks.fetch_add(1, std::memory_order_relaxed);
    if (CaptureSink* sink = gate->sink.load(); sink && input) {
        const auto* planar = static_cast<const float* const*>(input);
        // The input time is on the stream's clock; its distance from the stream's now places it on
        // ours. Host APIs that keep no time report zeros (ALSA often does), which say nothing.
        const double age = time ? time->currentTime - time->inputBufferAdcTime : -1.0;
        if (time && time->currentTime > 0 && time->inputBufferAdcTime > 0 && age >= 0 && age < 1.0) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            sink->deliverCaptured(planar, static_cast<std::uint32_t>(frames),
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - static_cast<std::int64_t>(age * 1e9));
        } else {
            sink->deliver(planar, static_cast<std::uint32_t>(frames));
        }
    }
    gate->callbacksInFlight.fetch_sub(1);
    return paContinue;
}

void streamFinished(void* user) { static_cast<PortAudioStreamGate*>(user)->ended.store(true); }

// The device name picks, with PortAudio initialised for it: open's work, on the thread of a
// bounded call.
CaptureDeviceOrError openNow(const std::string& name) {
    PaError initialised = paNoError;
    auto library = PortAudioLibrary::initialise(&initialised);
    if (!library) return makeAudioError(AudioErrorCode::DeviceOpenFailed, "PortAudio cannot initialise: " + paErrorText(initialised));

    const bool wantDefault = name.empty() || name == "default";
    PaDeviceIndex index = paNoDevice;
    if (wantDefault) {
        index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice) return makeAudioError(AudioErrorCode::NoCaptureDevice, "PortAudio finds no capture device on this machine");
    }
    // An exact name wins even over "default": ALSA has a device called "default" too.
    std::vector<PaDeviceIndex> partial;
    const std::string wanted = lower(name);
    for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n && !name.empty(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || info->maxInputChannels <= 0 || !info->name) continue;
        if (name == info->name) {
            index = i;
            partial.clear();
            break;
        }
        if (!wantDefault && lower(info->name).find(wanted) != std::string::npos) partial.push_back(i);
    }
    if (index == paNoDevice) {
        if (partial.size() == 1) {
            index = partial.front();
        } else {
            std::string known;
            for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
                const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
                if (!info || !info->name || info->maxInputChannels <= 0 || (partial.size() > 1 && std::find(partial.begin(), partial.end(), i) == partial.end())) continue;
                known += (known.empty() ? "" : ", ") + std::string("\"") + info->name + "\"";
            }
            return makeAudioError(AudioErrorCode::DeviceNotFound,
                                partial.size() > 1 ? "several capture devices match \"" + name + "\": " + known
                                                   : "no capture device named \"" + name + "\"; there are: " + (known.empty() ? "none" : known));
        }
    }

    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    const CaptureFormat format{info->defaultSampleRate, usableChannels(*info)};
    const PaStreamParameters parameters = inputParameters(index, format);
    if (const PaError err = Pa_IsFormatSupported(&parameters, nullptr, format.sampleRate); err != paFormatIsSupported) {
        return makeAudioError(AudioErrorCode::DeviceOpenFailed, "capture device \"" + std::string(info->name) + "\" cannot record " +
                                                                    std::to_string(format.channelCount) + " ch float at " +
                                                                    std::to_string(static_cast<long>(format.sampleRate)) + " Hz: " + paErrorText(err));
    }
    return std::make_unique<PortAudioDevice>(index, "portaudio: " + std::string(info->name) + " (" + hostApiName(*info) + ")", format,
                                             std::move(library));
}

std::vector<CaptureDeviceInfo> listNow() {
    std::vector<CaptureDeviceInfo> devices;
    PaError initialised = paNoError;
    const auto library = PortAudioLibrary::initialise(&initialised);
    if (!library) return devices;
    const PaDeviceIndex defaultIndex = Pa_GetDefaultInputDevice();
    for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || info->maxInputChannels <= 0 || !info->name) continue;
        devices.push_back(CaptureDeviceInfo{"portaudio:" + std::string(info->name), info->name, hostApiName(*info), info->defaultSampleRate,
                                            static_cast<std::uint32_t>(info->maxInputChannels), i == defaultIndex, false});
    }
    return devices;
}

kest::NSErrorRef notAnswering(std::chrono::milliseconds limit, const std::string& doing) {
    return makeAudioError(AudioErrorCode::ServerNotAnswering,
                          "PortAudio did not answer within " + inSeconds(limit) + " " + doing + ": its server or device stopped answering");
}

}  // namespace

CaptureDeviceOrError PortAudioDevice::open(std::string_view name) {
    // An open abandoned here and done later releases its device, and with it PortAudio, on its
    // own thread when the last copy of the result goes.
    auto opened = std::make_shared<std::optional<CaptureDeviceOrError>>();
    const auto limit = callTimeout();
    switch (backend::callWithin("PortAudio open", limit, [opened, name = std::string(name)] { opened->emplace(openNow(name)); })) {
    case backend::CallEnd::Returned:
        return std::move(**opened);
    case backend::CallEnd::TimedOut:
        return notAnswering(limit, "while opening \"" + std::string(name) + "\"");
    case backend::CallEnd::NoThread:
        break;
    }
    return makeAudioError(AudioErrorCode::DeviceOpenFailed, "PortAudio has no thread to open \"" + std::string(name) + "\" on");
}

PortAudioDevice::PortAudioDevice(int deviceIndex, std::string description, CaptureFormat format,
                                 std::shared_ptr<const PortAudioLibrary> library)
    : deviceIndex_(deviceIndex), description_(std::move(description)), format_(format), library_(std::move(library)) {}

PortAudioDevice::~PortAudioDevice() { stop(); }

kest::NSErrorRef PortAudioDevice::start(CaptureSink& sink) {
    pell::MutexLock lock(controlMutex_);
    if (stream_) return makeAudioError(AudioErrorCode::AlreadyStarted, description_ + " is already running");
    if (watcher_.onWatcher()) return makeAudioError(AudioErrorCode::AlreadyStarted, description_ + " cannot restart from inside its own end");

    // A gate of this stream's own: a stream whose start is abandoned and comes late must not
    // reach the sink of a later start.
    auto gate = std::make_shared<PortAudioStreamGate>();
    gate->sink.store(&sink);
    struct Opening {
        PaStream* stream = nullptr;
        std::string failure;
    };
    auto opening = std::make_shared<Opening>();
    const PaStreamParameters parameters = inputParameters(deviceIndex_, format_);
    const auto limit = callTimeout();
    const auto end = backend::callWithin(
        "PortAudio start", limit,
        [opening, gate, parameters, rate = format_.sampleRate, description = description_, library = library_] {
            PaStream* stream = nullptr;
            PaError err = Pa_OpenStream(&stream, &parameters, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag, &streamCallback, gate.get());
            if (err != paNoError) {
                opening->failure = description + " cannot be opened: " + paErrorText(err);
                return;
            }
            Pa_SetStreamFinishedCallback(stream, &streamFinished);
            if ((err = Pa_StartStream(stream)) != paNoError) {
                opening->failure = description + " cannot be started: " + paErrorText(err);
                Pa_CloseStream(stream);
                return;
            }
            opening->stream = stream;
        },
        // A start that comes after all: nobody takes its stream.
        [opening, gate, library = library_] {
            if (!opening->stream) return;
            Pa_AbortStream(opening->stream);
            Pa_CloseStream(opening->stream);
        });
    if (end != backend::CallEnd::Returned) {
        gate->shut();
        if (end == backend::CallEnd::NoThread) return makeAudioError(AudioErrorCode::DeviceStartFailed, description_ + " has no thread to start on");
        return makeAudioError(AudioErrorCode::DeviceStartFailed,
                              description_ + " did not start within " + inSeconds(limit) + ": its server or device stopped answering");
    }
    PaStream* const stream = opening->stream;
    if (!stream) {
        gate->shut();
        return makeAudioError(AudioErrorCode::DeviceStartFailed, opening->failure);
    }
    streamEnded_.store(false);
    // PortAudio's finished callback may come from its real-time thread: it only sets a flag, and
    // the watcher looks at it.
    auto onEnd = [gate, &sink](const std::string& reason) {
        gate->shut();
        sink.deviceFailed(reason);
    };
    // Run on the watcher only: what it saw of the callbacks stays with it.
    auto ended = [this, gate, seen = gate->callbacks.load(std::memory_order_relaxed), lastCallback = std::chrono::steady_clock::now()]() mutable {
        if (gate->ended.load()) {
            streamEnded_.store(true);
            return std::string("PortAudio ended the stream: its server went away or the device was removed");
        }
        const auto now = std::chrono::steady_clock::now();
        if (const auto count = gate->callbacks.load(std::memory_order_relaxed); count != seen) {
            seen = count;
            lastCallback = now;
        }
        if (now - lastCallback >= kSilentStreamLimit) return std::string("PortAudio delivered nothing for 5 s: its server or device stopped answering");
        return std::string();
    };
    if (auto noWatcher = watcher_.start("PortAudio watch", std::move(onEnd), std::move(ended), kWatchInterval)) {
        // Unwatched, the device could not tell of its own end: it does not run at all.
        gate->shut();
        closeStream(stream, gate);
        return makeAudioError(AudioErrorCode::DeviceStartFailed, description_ + " has no watcher: " + noWatcher->localizedDescription());
    }
    stream_ = stream;
    gate_ = std::move(gate);
    running_.store(true);
    return nullptr;
}

void PortAudioDevice::stop() noexcept {
    running_.store(false);
    // deviceFailed calling stop holds no lock of ours, but another stop may be joining this very
    // thread while holding controlMutex_: from the watcher, the stream is left to that stop or to
    // the next start or the destructor. The watcher's end has shut the gate already.
    if (watcher_.onWatcher()) {
        watcher_.stop();
        if (!controlMutex_.try_lock()) return;
    } else {
        controlMutex_.lock();
        if (gate_) gate_->shut();
        watcher_.stop();
    }
    PaStream* const stream = std::exchange(stream_, nullptr);
    const auto gate = std::move(gate_);
    if (stream) closeStream(stream, gate);
    controlMutex_.unlock();
}

void PortAudioDevice::closeStream(PaStream* stream, std::shared_ptr<PortAudioStreamGate> gate) noexcept {
    // On a thread of its own so that a host API that never returns cannot hold stop. The callback
    // is already gated shut, so an abandoned stream can no longer reach the sink; it keeps its
    // gate, which its callbacks still read, and PortAudio's initialisation until its close returns.
    const auto end = backend::callWithin("PortAudio stream closer", kCloseTimeout, [stream, gate, library = library_] {
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
    });
    if (end == backend::CallEnd::NoThread) {
        // No thread to spare: close here, unguarded, rather than end the process from a noexcept stop.
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
    } else if (end == backend::CallEnd::TimedOut) {
        kest::NSLog("%@: PortAudio did not close the stream within 2 s; abandoning it", {description_});
    }
}

CaptureDevicesOrError listPortAudioDevices() {
    auto listed = std::make_shared<std::vector<CaptureDeviceInfo>>();
    const auto limit = callTimeout();
    switch (backend::callWithin("PortAudio list", limit, [listed] { *listed = listNow(); })) {
    case backend::CallEnd::Returned:
        return std::move(*listed);
    case backend::CallEnd::TimedOut:
        return notAnswering(limit, "while listing its devices");
    case backend::CallEnd::NoThread:
        break;
    }
    return makeAudioError(AudioErrorCode::NoThread, "PortAudio has no thread to list its devices on");
}

}  // namespace av
