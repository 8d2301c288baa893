#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "NativeRecording.h"
#include "napi.h"
#include "pell/host/FrameProcessor.h"

// A recording's voice stage, as the script asks for it: the stage's processor, made before the
// start so that a rate or an option the stage refuses is refused at the call, and the way the
// playback reference reaches it. Without the voice stage in the build, asking for it is an error.
namespace pellnode {

// The audio of one feedPlayback call: interleaved 16-bit samples at their rate.
struct PlaybackAudio {
    std::vector<std::int16_t> samples;
    int sampleRate = 0;
    int channels = 1;
};
// Reads feedPlayback(pcm, { sampleRate, channels }); a TypeError or RangeError for a bad argument.
PlaybackAudio readPlayback(const Napi::CallbackInfo& info);
// The error of feeding playback to a recording that cancels no echo.
Napi::Error noEchoCancellation(Napi::Env env);

class RecordingVoice {
public:
    virtual ~RecordingVoice() = default;
    // The frame processor the recording runs on its capture thread.
    virtual std::shared_ptr<pell::host::FrameProcessor> processor() const = 0;
    // JavaScript thread: the played audio, for the echo canceller. Throws what the stage refuses.
    virtual void feedPlayback(Napi::Env env, const PlaybackAudio& audio) = 0;
};

// Whether this addon was built with the voice stage.
bool voiceAvailable();

// `voice` is the options' voice object as lib/validate.js normalised it. The stage's speech
// events go to `recording` through its queue, never straight to JavaScript. Throws a RangeError
// with the stage's message for a rate or an option it refuses.
std::unique_ptr<RecordingVoice> makeVoice(const Napi::Object& voice, double targetRate, const std::weak_ptr<NativeRecording>& recording);

}  // namespace pellnode
