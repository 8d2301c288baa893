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
#include <future>
#include <utility>

#include "BackendSupport.h"
#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "kest/Foundation.h"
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

// Holds PortAudio initialised while it lives.
class LibraryUse {
public:
    LibraryUse() : error_(initialiseLibrary()) {}
    ~LibraryUse() {
        if (error_ == paNoError && !kept_) terminateLibrary();
    }
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
    PaError error() const { return error_; }
    // The initialisation now belongs to a device, which terminates it when destroyed.
    void keep() { kept_ = true; }

private:
    PaError error_;
    bool kept_ = false;
};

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

CaptureDeviceOrError PortAudioDevice::open(std::string_view name) {
    LibraryUse library;
    if (library.error() != paNoError) {
        return makeAudioError(AudioErrorCode::DeviceOpenFailed, "PortAudio cannot initialise: " + paErrorText(library.error()));
    }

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
                                partial.size() > 1 ? "several capture devices match \"" + std::string(name) + "\": " + known
                                                   : "no capture device named \"" + std::string(name) + "\"; there are: " + (known.empty() ? "none" : known));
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
    library.keep();
    return std::make_unique<PortAudioDevice>(index, "portaudio: " + std::string(info->name) + " (" + hostApiName(*info) + ")", format);
}

PortAudioDevice::PortAudioDevice(int deviceIndex, std::string description, CaptureFormat format)
    : deviceIndex_(deviceIndex), description_(std::move(description)), format_(format) {}

PortAudioDevice::~PortAudioDevice() {
    stop();
    if (!abandonedStream_.load()) terminateLibrary();
}

int PortAudioDevice::streamCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                                    unsigned long, void* user) {
    auto* self = static_cast<PortAudioDevice*>(user);
    // The count is raised before the sink is read, and stop clears the sink before it reads the
    // count (both sequentially consistent), so stop never misses a copy in progress.
    self->callbacksInFlight_.fetch_add(1);
    self->callbacks_.fetch_add(1, std::memory_order_relaxed);
    if (CaptureSink* sink = self->sink_.load(); sink && input) {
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
    self->callbacksInFlight_.fetch_sub(1);
    return paContinue;
}

void PortAudioDevice::streamFinished(void* user) { static_cast<PortAudioDevice*>(user)->streamEnded_.store(true); }

kest::NSErrorRef PortAudioDevice::start(CaptureSink& sink) {
    pell::MutexLock lock(controlMutex_);
    if (stream_) return makeAudioError(AudioErrorCode::AlreadyStarted, description_ + " is already running");
    if (watcher_.onWatcher()) return makeAudioError(AudioErrorCode::AlreadyStarted, description_ + " cannot restart from inside its own end");

    const PaStreamParameters parameters = inputParameters(deviceIndex_, format_);
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, &parameters, nullptr, format_.sampleRate, paFramesPerBufferUnspecified, paNoFlag,
                                &PortAudioDevice::streamCallback, this);
    if (err != paNoError) return makeAudioError(AudioErrorCode::DeviceStartFailed, description_ + " cannot be opened: " + paErrorText(err));
    streamEnded_.store(false);
    Pa_SetStreamFinishedCallback(stream, &PortAudioDevice::streamFinished);
    sink_.store(&sink);
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        sink_.store(nullptr);
        Pa_CloseStream(stream);
        return makeAudioError(AudioErrorCode::DeviceStartFailed, description_ + " cannot be started: " + paErrorText(err));
    }
    // PortAudio's finished callback may come from its real-time thread: it only sets a flag, and
    // the watcher looks at it.
    auto onEnd = [this, &sink](const std::string& reason) {
        sink_.store(nullptr);
        sink.deviceFailed(reason);
    };
    // Run on the watcher only: what it saw of the callbacks stays with it.
    auto ended = [this, seen = callbacks_.load(std::memory_order_relaxed), lastCallback = std::chrono::steady_clock::now()]() mutable {
        if (streamEnded_.load()) return std::string("PortAudio ended the stream: its server went away or the device was removed");
        const auto now = std::chrono::steady_clock::now();
        if (const auto count = callbacks_.load(std::memory_order_relaxed); count != seen) {
            seen = count;
            lastCallback = now;
        }
        if (now - lastCallback >= kSilentStreamLimit) return std::string("PortAudio delivered nothing for 5 s: its server or device stopped answering");
        return std::string();
    };
    if (auto noWatcher = watcher_.start("PortAudio watch", std::move(onEnd), std::move(ended), kWatchInterval)) {
        // Unwatched, the device could not tell of its own end: it does not run at all.
        sink_.store(nullptr);
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        return makeAudioError(AudioErrorCode::DeviceStartFailed, description_ + " has no watcher: " + noWatcher->localizedDescription());
    }
    stream_ = stream;
    running_.store(true);
    return nullptr;
}

void PortAudioDevice::stop() noexcept {
    running_.store(false);
    sink_.store(nullptr);
    while (callbacksInFlight_.load() != 0) std::this_thread::yield();

    // deviceFailed calling stop holds no lock of ours, but another stop may be joining this very
    // thread while holding controlMutex_: from the watcher, the stream is left to that stop or to
    // the next start or the destructor.
    if (watcher_.onWatcher()) {
        watcher_.stop();
        if (!controlMutex_.try_lock()) return;
    } else {
        controlMutex_.lock();
        watcher_.stop();
    }
    if (PaStream* stream = std::exchange(stream_, nullptr)) closeStream(stream);
    controlMutex_.unlock();
}

void PortAudioDevice::closeStream(PaStream* stream) noexcept {
    // On its own thread so that a host API that never returns cannot hold stop. The callback is
    // already gated shut, so an abandoned stream can no longer reach the sink.
    auto closer = std::make_shared<std::promise<void>>();
    std::future<void> closed = closer->get_future();
    auto closing = AudioPlatform::shared().startThread("PortAudio stream closer", [stream, closer] {
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        closer->set_value();
    });
    if (closing.ok()) {
        closing->detach();
    } else {
        // No thread to spare: close here, unguarded, rather than end the process from a noexcept stop.
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        return;
    }
    if (closed.wait_for(kCloseTimeout) != std::future_status::ready) {
        kest::NSLog("%@: PortAudio did not close the stream within 2 s; abandoning it", {description_});
        // Terminating PortAudio under a close still in progress would be worse than the leak.
        abandonedStream_.store(true);
    }
}

std::vector<CaptureDeviceInfo> listPortAudioDevices() {
    std::vector<CaptureDeviceInfo> devices;
    LibraryUse library;
    if (library.error() != paNoError) return devices;
    const PaDeviceIndex defaultIndex = Pa_GetDefaultInputDevice();
    for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || info->maxInputChannels <= 0 || !info->name) continue;
        devices.push_back(CaptureDeviceInfo{"portaudio:" + std::string(info->name), info->name, hostApiName(*info), info->defaultSampleRate,
                                            static_cast<std::uint32_t>(info->maxInputChannels), i == defaultIndex, false});
    }
    return devices;
}

}  // namespace av
