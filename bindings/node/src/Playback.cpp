#include <cmath>
#include <cstring>
#include <string>

#include "Voice.h"

// feedPlayback's arguments, read the same with or without the voice stage in the build.
namespace pellnode {

namespace {

// A whole number in [low, high] of the options object, else a TypeError or RangeError naming it.
int wholeIn(const Napi::Object& o, const char* name, int fallback, int low, int high) {
    const Napi::Value v = o.Get(name);
    if (v.IsUndefined() || v.IsNull()) return fallback;
    const std::string what = std::string("feedPlayback's options.") + name;
    if (!v.IsNumber()) throw Napi::TypeError::New(o.Env(), what + " must be a number");
    const double d = v.As<Napi::Number>().DoubleValue();
    if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high)
        throw Napi::RangeError::New(o.Env(), what + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(d);
}

// Bytes or 16-bit integers: the samples as they are. A Float32Array (Web Audio's samples) or
// wider integers would be read byte for byte as 16-bit PCM, noise to the echo canceller.
bool holdsPcmBytes(const Napi::TypedArray& array) {
    switch (array.TypedArrayType()) {
    case napi_uint8_array:
    case napi_uint8_clamped_array:
    case napi_int8_array:
    case napi_int16_array: return true;
    default: return false;
    }
}

}  // namespace

PlaybackAudio readPlayback(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsTypedArray() || !holdsPcmBytes(info[0].As<Napi::TypedArray>()))
        throw Napi::TypeError::New(env, "feedPlayback takes the played audio as a Buffer or an Int16Array of 16-bit PCM");
    const auto pcm = info[0].As<Napi::TypedArray>();
    if (info.Length() < 2 || !info[1].IsObject() || info[1].IsArray() || info[1].IsFunction())
        throw Napi::TypeError::New(env, "feedPlayback takes an options object with the audio's sampleRate");
    const auto options = info[1].As<Napi::Object>();
    if (options.Get("sampleRate").IsUndefined()) throw Napi::TypeError::New(env, "feedPlayback's options.sampleRate is required");
    PlaybackAudio audio;
    audio.sampleRate = wholeIn(options, "sampleRate", 0, 1000, 384000);
    audio.channels = wholeIn(options, "channels", 1, 1, 32);
    const std::size_t bytes = pcm.ByteLength();
    if (bytes % (2 * static_cast<std::size_t>(audio.channels)) != 0)
        throw Napi::RangeError::New(env, "feedPlayback's audio must hold whole 16-bit samples of every channel, not " + std::to_string(bytes) +
                                             " bytes for " + std::to_string(audio.channels) + " channel(s)");
    // Copied: a Buffer's bytes need not be aligned for int16_t. Little-endian, as the frames are.
    audio.samples.resize(bytes / 2);
    const auto* data = static_cast<const std::uint8_t*>(pcm.ArrayBuffer().Data()) + pcm.ByteOffset();
    if (bytes) std::memcpy(audio.samples.data(), data, bytes);
    return audio;
}

Napi::Error noEchoCancellation(Napi::Env env) {
    Napi::Error e = Napi::Error::New(env, "pell-recording: feedPlayback needs a recording started with voice.echoCancellation on");
    e.Set("code", "ERR_PELL_NO_ECHO_CANCELLATION");
    return e;
}

}  // namespace pellnode
