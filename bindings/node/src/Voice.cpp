/*
 * Builds a recording's voice stage from the script's options and feeds it played audio for echo
 * cancellation. The options are read first, then the processor is created with a handler that
 * queues speech events on the recording, and the result is wrapped for the binding. Refusals
 * surface as JavaScript errors.
 */
#include "Voice.h"

#include <string>
#include <vector>

#include "pell/voice/VoiceProcessor.h"

namespace pellnode {

namespace {

using pell::voice::VoiceOptions;
using pell::voice::VoiceProcessor;

// Anything but a number counts as not given. Fractions are cut off, so 12.7 becomes 12.
std::optional<int> optionalInt(const Napi::Object& o, const char* name) {
    const Napi::Value v = o.Get(name);
    if (!v.IsNumber()) return std::nullopt;
    return static_cast<int>(v.As<Napi::Number>().Int32Value());
}

// A noiseSuppression that is not a string keeps the default level, while an unknown name throws.
VoiceOptions readOptions(const Napi::Object& voice) {
    VoiceOptions options;
    const Napi::Value level = voice.Get("noiseSuppression");
    if (level.IsString()) {
        const std::string name = level.As<Napi::String>();
        const auto named = pell::voice::noiseSuppressionNamed(name);
        if (!named) throw Napi::RangeError::New(voice.Env(), "options.voice.noiseSuppression: no level named \"" + name + "\"");
        options.noiseSuppression = *named;
    }
    // The switches follow JavaScript truthiness: a missing key turns the switch off whatever
    // VoiceOptions defaults to, and the string "false" turns it on.
    options.autoGain = voice.Get("autoGain").ToBoolean();
    options.highPass = voice.Get("highPass").ToBoolean();
    options.echoCancellation = voice.Get("echoCancellation").ToBoolean();
    options.echoDelayMs = optionalInt(voice, "echoDelayMs");
    options.activity = voice.Get("activity").ToBoolean();
    // The defaults of the two activity times survive when the script gives no number; echoDelayMs
    // above is overwritten, with no value if need be.
    if (auto ms = optionalInt(voice, "activityHangoverMs")) options.activityHangoverMs = *ms;
    if (auto ms = optionalInt(voice, "activityMinSpeechMs")) options.activityMinSpeechMs = *ms;
    return options;
}

class StageVoice final : public RecordingVoice {
public:
    StageVoice(std::shared_ptr<VoiceProcessor> processor, bool cancelsEcho) : processor_(std::move(processor)), cancelsEcho_(cancelsEcho) {}

    std::shared_ptr<pell::host::FrameProcessor> processor() const override { return processor_; }

    void feedPlayback(Napi::Env env, const PlaybackAudio& audio) override {
        // Checked before the processor is touched, against the setting the stage was created with.
        if (!cancelsEcho_) throw noEchoCancellation(env);
        const auto error = processor_->feedPlayback(audio.samples, audio.sampleRate, audio.channels);
        if (error != pell::voice::VoiceError::None) throw Napi::RangeError::New(env, std::string("feedPlayback: ") + pell::voice::errorText(error));
    }

private:
    const std::shared_ptr<VoiceProcessor> processor_;
    const bool cancelsEcho_;
};

}  // namespace

bool voiceAvailable() { return true; }

std::unique_ptr<RecordingVoice> makeVoice(const Napi::Object& voice, double targetRate, const std::weak_ptr<NativeRecording>& recording) {
    const VoiceOptions options = readOptions(voice);
    // Holds the recording weakly, so the handler does not keep it alive; an event that arrives
    // after it is gone is dropped. The lock keeps it alive for the length of the call.
    auto onSpeech = [recording](const pell::voice::SpeechEvent& event) {
        if (auto held = recording.lock())
            held->queueSpeech({event.kind == pell::voice::SpeechEvent::Kind::Start, event.position});
    };
    // With activity off the processor gets an empty handler, so no speech report is queued.
    auto made = VoiceProcessor::create(targetRate, options, options.activity ? VoiceProcessor::SpeechHandler(onSpeech) : nullptr);
    if (!made) {
        Napi::Error e = Napi::RangeError::New(voice.Env(), "pell-recording: the voice stage refused: " + made.error().text);
        // The code lets a script tell this refusal from the RangeError for an unknown level, which
        // carries none.
        e.Set("code", "ERR_PELL_VOICE_REFUSED");
        throw e;
    }
    return std::make_unique<StageVoice>(std::move(made).value(), options.echoCancellation);
}

}  // namespace pellnode
