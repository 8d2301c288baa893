#include "Voice.h"

// The addon of a build without the voice stage: asking for it is refused with the reason.
namespace pellnode {

bool voiceAvailable() { return false; }

std::unique_ptr<RecordingVoice> makeVoice(const Napi::Object& voice, double, const std::weak_ptr<NativeRecording>&) {
    Napi::Error e = Napi::Error::New(voice.Env(), "pell-recording was built without the voice stage (PELL_WITH_VOICE=OFF, or no webrtc-audio-processing)");
    e.Set("code", "ERR_PELL_VOICE_UNAVAILABLE");
    throw e;
}

}  // namespace pellnode
