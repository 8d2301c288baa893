// The addon's entry points. Each JavaScript call reaches the recording module through the host
// library, which sends it messages by name the way a script host does.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "NativeRecording.h"
#include "PermissionAsk.h"
#include "SharedModule.h"
#include "Voice.h"
#include "av/AudioPlatformErrors.h"
#include "av/config/AudioPlatform.h"
#include "av/config/CaptureDeviceList.h"
#include "napi.h"
#include "pell/ModuleErrorCodes.h"

namespace pellnode {

namespace {

constexpr double kDefaultTargetRate = 16000;

// The platform's settings for one call: the environment's, with the caller's device over them.
void applySettings(const std::optional<std::string>& device) {
    // The settings are built afresh for each call, so a device named by an earlier call does not
    // carry over to one that names none.
    av::AudioSettings settings = av::AudioSettings::fromEnvironment();
    if (device) settings.device = *device;
    av::AudioPlatform::shared().setSettings(std::move(settings));
}

// An absent handler gives an empty reference, which NativeRecording::callFor treats as a call that
// returned. A present one is held strongly, so the function outlives the options object until
// releaseHandlers resets it.
Napi::FunctionReference optionalFunction(const Napi::Object& options, const char* name) {
    Napi::Value v = options.Get(name);
    if (v.IsUndefined() || v.IsNull()) return {};
    if (!v.IsFunction()) throw Napi::TypeError::New(options.Env(), std::string("options.") + name + " must be a function");
    return Napi::Persistent(v.As<Napi::Function>());
}

// Undefined and null both mean that no device was named, and the environment's setting stands. An
// empty string is refused, not taken as absent.
std::optional<std::string> optionalDevice(const Napi::Value& v) {
    if (v.IsUndefined() || v.IsNull()) return std::nullopt;
    if (!v.IsString()) throw Napi::TypeError::New(v.Env(), "options.device must be a string");
    std::string device = v.As<Napi::String>();
    if (device.empty()) throw Napi::TypeError::New(v.Env(), "options.device must not be empty");
    return device;
}

// 44100 passes; 22050.5 fails the floor test, and NaN or infinity fails isfinite, each with a
// RangeError. A value of the wrong type is a TypeError instead.
double targetRate(const Napi::Value& v) {
    if (v.IsUndefined() || v.IsNull()) return kDefaultTargetRate;
    if (!v.IsNumber()) throw Napi::TypeError::New(v.Env(), "options.targetSampleRate must be a number");
    const double rate = v.As<Napi::Number>().DoubleValue();
    // A WAV header holds a whole rate; the module's converter is designed for rates in this range.
    if (!std::isfinite(rate) || rate < 1000 || rate > 384000 || rate != std::floor(rate))
        throw Napi::RangeError::New(v.Env(), "options.targetSampleRate must be a whole number of Hz from 1000 to 384000");
    return rate;
}

// How long a device that went away may take to return, for this recording; nothing keeps the platform's.
std::optional<std::chrono::milliseconds> reconnectLimit(const Napi::Value& v) {
    if (v.IsUndefined() || v.IsNull()) return std::nullopt;
    if (!v.IsNumber()) throw Napi::TypeError::New(v.Env(), "options.reconnect must be a number of seconds");
    const double seconds = v.As<Napi::Number>().DoubleValue();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400)
        throw Napi::RangeError::New(v.Env(), "options.reconnect must be a number of seconds from 0 to 86400");
    // Rounded to the nearest millisecond: 1.5 gives 1500, and 0.0004 gives 0. Zero is a limit of
    // its own, distinct from the nullopt of an option left out.
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// How soon frames must come, for this recording; nothing keeps the platform's (PELL_CAPTURE_LATENCY).
std::optional<pell::host::Latency> latencyOption(const Napi::Value& v) {
    if (v.IsUndefined() || v.IsNull()) return std::nullopt;
    if (!v.IsString()) throw Napi::TypeError::New(v.Env(), "options.latency must be 'interactive' or 'relaxed'");
    const std::string latency = v.As<Napi::String>();
    // The match is exact, so "Interactive" with a capital falls through to the RangeError below.
    if (latency == "interactive") return pell::host::Latency::Interactive;
    if (latency == "relaxed") return pell::host::Latency::Relaxed;
    throw Napi::RangeError::New(v.Env(), "options.latency must be 'interactive' or 'relaxed'");
}

// Turns a failed load into a JavaScript exception of the call at hand, with the loader's text as
// its message.
const pell::host::Module& ensureModule(Napi::Env env) {
    const auto& loaded = loadModule();
    if (!loaded) throw Napi::Error::New(env, loaded.error().text);
    return loaded.value();
}

// What script code holds of a native recording: its stats and its flow control.
class RecordingHandle final : public Napi::ObjectWrap<RecordingHandle> {
public:
    static Napi::Function define(Napi::Env env) {
        return DefineClass(env, "NativeRecording",
                           {InstanceMethod<&RecordingHandle::stats>("stats"), InstanceMethod<&RecordingHandle::pause>("pause"),
                            InstanceMethod<&RecordingHandle::isOpen>("isOpen"),
                            InstanceMethod<&RecordingHandle::feedPlayback>("feedPlayback")});
    }
    // A new handle is empty, and start fills it through attach once the recording runs. The
    // methods below therefore test recording_ before they use it.
    explicit RecordingHandle(const Napi::CallbackInfo& info) : Napi::ObjectWrap<RecordingHandle>(info) {}
    void attach(std::shared_ptr<NativeRecording> recording, std::unique_ptr<RecordingVoice> voice) {
        recording_ = std::move(recording);
        voice_ = std::move(voice);
    }

private:
    // Stays usable after the end: NativeRecording::close keeps a last set of numbers, and its
    // stats() answers with those from then on. Counts go out as doubles, which are exact up to
    // 2^53.
    Napi::Value stats(const Napi::CallbackInfo& info) {
        const auto s = recording_ ? recording_->stats() : NativeRecording::Stats{};
        const auto& r = s.recording;
        Napi::Object o = Napi::Object::New(info.Env());
        o.Set("framesDelivered", double(r.framesDelivered));
        o.Set("bytesDelivered", double(r.bytesDelivered));
        o.Set("framesDropped", double(r.framesDropped));
        o.Set("queuedFrames", double(r.queued));
        o.Set("maxQueuedFrames", double(r.mostQueued));
        o.Set("queueCapacity", double(NativeRecording::kQueueFrames));
        o.Set("engineDroppedFrames", double(r.deviceFramesLost));
        o.Set("failedTapFrames", double(s.failedTapFrames));
        // Without a voice stage the property is missing, not zero, so script code can tell the two
        // cases apart.
        if (voice_) o.Set("speechEventsDropped", double(s.speechReportsDropped));
        return o;
    }
    Napi::Value pause(const Napi::CallbackInfo& info) {
        // A call with no argument pauses. Otherwise JavaScript truthiness decides: pause(true)
        // pauses, while pause(false) and pause(0) resume.
        if (recording_) recording_->setPaused(info.Length() == 0 || info[0].ToBoolean());
        return info.Env().Undefined();
    }
    Napi::Value isOpen(const Napi::CallbackInfo& info) { return Napi::Boolean::New(info.Env(), recording_ && !recording_->closed()); }
    // The played audio, for the echo canceller; once the recording has ended it goes nowhere.
    Napi::Value feedPlayback(const Napi::CallbackInfo& info) {
        const PlaybackAudio audio = readPlayback(info);
        if (!voice_) throw noEchoCancellation(info.Env());
        // The result tells the caller whether the audio was passed on. A player still feeding when
        // the recording ends gets false, not an exception; only a recording without a voice stage
        // throws.
        const bool open = recording_ && !recording_->closed();
        if (open) voice_->feedPlayback(info.Env(), audio);
        return Napi::Boolean::New(info.Env(), open);
    }

    // Shared with the context of the recording's thread-safe function, which holds a pointer of
    // its own until it is finalized. The registry of live recordings holds weak pointers only, so
    // it keeps no recording alive.
    std::shared_ptr<NativeRecording> recording_;
    std::unique_ptr<RecordingVoice> voice_;  // only for a recording that asked for the voice stage
};

// One per JavaScript environment, since a function reference belongs to the environment that made
// it and the main thread and workers each load the addon.
struct EnvState {
    Napi::FunctionReference handleClass;
};

// Ends this environment's recordings: the module stops capturing, and no handler runs
// afterwards. Run when the environment is torn down (a worker ends or is terminated, the process
// ends with an empty event loop) and, since process.exit() tears the main environment down
// without its cleanup hooks, from the process's 'exit' event too.
void endRecordingsOf(napi_env env) {
    // takeLiveOf empties the registry of this environment's recordings and returns strong
    // pointers, so each object lives through its close(). The registry's lock is free again by
    // then, which close() needs because it calls removeLive. A second run finds no recordings left
    // to close.
    for (auto& recording : NativeRecording::takeLiveOf(env)) recording->close();
    PermissionAsk::abandonAllOf(env);
}

void cleanUpEnvironment(void* arg) { endRecordingsOf(static_cast<napi_env>(arg)); }

// Reads and checks the options and loads the module before it creates anything, so a bad option
// throws with nothing to undo. The result is a handle, or undefined when a recording is already
// under way.
Napi::Value start(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // IsObject is also true for functions in node-addon-api, so a function needs its own test to
    // be refused.
    if (info.Length() < 1 || !info[0].IsObject() || info[0].IsFunction())
        throw Napi::TypeError::New(env, "startAudioRecord takes an options object");
    Napi::Object options = info[0].As<Napi::Object>();
    NativeRecording::Handlers handlers;
    handlers.onStart = optionalFunction(options, "onStart");
    handlers.onFrames = optionalFunction(options, "onFrames");
    handlers.onError = optionalFunction(options, "onError");
    handlers.onDrop = optionalFunction(options, "onDrop");
    handlers.onGap = optionalFunction(options, "onGap");
    handlers.onDevice = optionalFunction(options, "onDevice");
    handlers.onEnd = optionalFunction(options, "onEnd");
    handlers.onSpeech = optionalFunction(options, "onSpeech");
    // Only the type is checked here. makeVoice reads the contents later, because it needs the
    // recording, which does not exist yet.
    const Napi::Value voiceOption = options.Get("voice");
    if (!voiceOption.IsUndefined() && !voiceOption.IsNull() && !voiceOption.IsObject())
        throw Napi::TypeError::New(env, "options.voice must be an object");
    const auto device = optionalDevice(options.Get("device"));
    const double rate = targetRate(options.Get("targetSampleRate"));
    const auto reconnect = reconnectLimit(options.Get("reconnect"));
    const auto latency = latencyOption(options.Get("latency"));
    const auto& module = ensureModule(env);

    // From here on, every failure must call finish(). The thread-safe function's context owns a
    // pointer to the recording, and an unreleased function would keep both the recording and the
    // event loop alive.
    auto recording = NativeRecording::create(env, std::move(handlers));
    pell::host::RecordingOptions recordingOptions;
    recordingOptions.targetSampleRate = rate;
    recordingOptions.reconnect = reconnect;
    recordingOptions.latency = latency;
    std::unique_ptr<RecordingVoice> voice;
    if (voiceOption.IsObject()) {
        try {
            voice = makeVoice(voiceOption.As<Napi::Object>(), rate, recording);
        } catch (...) {
            recording->finish();
            throw;
        }
        // The processor travels to the module with the options, while voice stays here until the
        // handle takes it, so that feedPlayback can reach it later.
        recordingOptions.processor = voice->processor();
    }
    // Must come before recording->start, which sets the module recording with the settings then in
    // place.
    applySettings(device);
    auto started = recording->start(module, std::move(recordingOptions));
    if (!started) {
        // Runs for both outcomes below, so a refused start leaves no handlers or thread-safe
        // function behind, whether it ends in undefined or in an exception.
        recording->finish();
        // A recording is under way: the module ignores this start, and so does the script API.
        if (started.error().code == static_cast<long>(pell::host::HostErrorCode::AlreadyRecording)) return env.Undefined();
        throw Napi::Error::New(env, started.error().text);
    }
    auto* state = env.GetInstanceData<EnvState>();
    // Made only after a successful start, so script code never holds a handle for a recording that
    // was refused.
    Napi::Object handle = state->handleClass.New({});
    RecordingHandle::Unwrap(handle)->attach(std::move(recording), std::move(voice));
    return handle;
}

Napi::Value stop(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // The module has one recording; whichever environment started it, it ends now, and its own
    // environment hears of the end.
    const auto& module = ensureModule(env);
    // NativeRecording::stop discards the queued frames and hands the remaining drop and end
    // reports to the handlers before it returns. That works only on the owner's thread, so a
    // recording of another environment is left to module.stop().
    for (auto& recording : NativeRecording::takeLiveOf(env)) recording->stop(env);
    module.stop();
    return env.Undefined();
}

// Quieter than stop: the recordings are closed directly, so onEnd is not called, and those of
// other environments go on.
Napi::Value shutdown(const Napi::CallbackInfo& info) {
    endRecordingsOf(info.Env());
    return info.Env().Undefined();
}

Napi::Value requestPermission(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsFunction()) throw Napi::TypeError::New(env, "requestPermission takes a function");
    const auto device = info.Length() > 1 ? optionalDevice(info[1]) : std::nullopt;
    const auto& module = ensureModule(env);
    applySettings(device);
    auto ask = PermissionAsk::create(env, info[0].As<Napi::Function>());
    // The callback holds its own copy of ask, so the answer can arrive after this function has
    // returned.
    auto sent = module.requestPermission([ask](bool granted) { ask->answer(granted); });
    if (!sent) {
        // A request that was not sent will bring no answer, so the ask is given up before the
        // error is thrown.
        ask->abandon();
        throw Napi::Error::New(env, sent.error().text);
    }
    return env.Undefined();
}

// Lists the devices without blocking JavaScript. Execute runs on a worker thread and must not
// touch JavaScript values, so it leaves plain results in devices_ or errorCode_; OnOK or OnError
// then settles the promise on the environment's own thread.
class DeviceListing final : public Napi::AsyncWorker {
public:
    explicit DeviceListing(Napi::Env env) : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise promise() const { return deferred_.Promise(); }

    void Execute() override {
        auto listed = av::listCaptureDevices();
        if (!listed.ok()) {
            // SetError carries only text and makes OnError run instead of OnOK, so the number is
            // kept separately for it.
            errorCode_ = listed.error()->code();
            SetError(listed.error()->localizedDescription());
        }
        else devices_ = std::move(listed).value();
    }
    void OnOK() override {
        Napi::Env env = Env();
        Napi::Array list = Napi::Array::New(env, devices_.size());
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            const auto& d = devices_[i];
            Napi::Object o = Napi::Object::New(env);
            o.Set("device", d.device);
            o.Set("name", d.name);
            o.Set("hostApi", d.hostApi);
            o.Set("defaultSampleRate", d.defaultSampleRate);
            o.Set("channels", double(d.channels));
            o.Set("isDefault", d.isDefault);
            o.Set("builtIn", d.builtIn);
            o.Set("placeholder", d.placeholder);
            list.Set(std::uint32_t(i), o);
        }
        deferred_.Resolve(list);
    }
    void OnError(const Napi::Error& e) override {
        Napi::Object error = e.Value();
        // A code to test for, as Node's own errors carry; the platform's number beside it.
        if (errorCode_ == static_cast<long>(av::AudioErrorCode::ServerNotAnswering)) error.Set("code", "ERR_PELL_SERVER_NOT_ANSWERING");
        error.Set("platformCode", double(errorCode_));
        deferred_.Reject(error);
    }

private:
    Napi::Promise::Deferred deferred_;
    std::vector<av::CaptureDeviceInfo> devices_;
    long errorCode_ = 0;
};

Napi::Value devices(const Napi::CallbackInfo& info) {
    // Not freed here: an AsyncWorker deletes itself after OnOK or OnError has run.
    auto* listing = new DeviceListing(info.Env());
    Napi::Promise promise = listing->promise();
    listing->Queue();
    return promise;
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    auto* state = new EnvState;
    state->handleClass = Napi::Persistent(RecordingHandle::define(env));
    // The environment owns the state from here; node-addon-api deletes it when the environment
    // ends.
    env.SetInstanceData(state);
    napi_add_env_cleanup_hook(env, cleanUpEnvironment, static_cast<napi_env>(env));

    exports.Set("start", Napi::Function::New<start>(env, "start"));
    exports.Set("stop", Napi::Function::New<stop>(env, "stop"));
    exports.Set("requestPermission", Napi::Function::New<requestPermission>(env, "requestPermission"));
    exports.Set("devices", Napi::Function::New<devices>(env, "devices"));
    exports.Set("shutdown", Napi::Function::New<shutdown>(env, "shutdown"));
    exports.Set("voiceAvailable", Napi::Boolean::New(env, voiceAvailable()));
    exports.Set("queueCapacity", Napi::Number::New(env, double(NativeRecording::kQueueFrames)));
    // The code of a recording whose source failed after it started, from the module's catalogue.
    exports.Set("sourceFailedCode", Napi::Number::New(env, double(pell::codeOf(pell::ModuleErrorCode::CaptureReadFailed))));
    // A failed load does not make loading the addon fail. Script code can read the reason here,
    // and calls that need the module throw it through ensureModule.
    if (const auto& loaded = loadModule(); !loaded) exports.Set("loadError", Napi::String::New(env, loaded.error().text));
    return exports;
}

}  // namespace

}  // namespace pellnode

namespace {
Napi::Object initAddon(Napi::Env env, Napi::Object exports) { return pellnode::init(env, exports); }
}  // namespace

NODE_API_MODULE(pell_recording, initAddon)
