#pragma once

#include <functional>
#include <memory>

#include "kest/NSError.h"

namespace av {

enum class AVAudioSessionCategory { Ambient, SoloAmbient, Playback, Record, PlayAndRecord };
inline constexpr AVAudioSessionCategory AVAudioSessionCategoryRecord = AVAudioSessionCategory::Record;

enum AVAudioSessionSetActiveOptions : unsigned {
    AVAudioSessionSetActiveOptionsNone = 0,
    AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1,
};

// The one audio session of the process: its category, whether it is active, and the user's
// microphone permission. What the platform answers comes from the platform's SessionAuthority
// (AudioPlatform.h). Every operation may be called from any thread.
class AVAudioSession {
public:
    static std::shared_ptr<AVAudioSession> sharedInstance();

    // True on success; otherwise false, with the platform's error in *error when error is given.
    bool setCategory(AVAudioSessionCategory category, kest::NSErrorRef* error);
    bool setActive(bool active, AVAudioSessionSetActiveOptions options, kest::NSErrorRef* error);

    // Asks for microphone permission and returns at once. The answer (true = granted) arrives
    // later on the session's own answer thread, never on the caller's; answers come one at a time
    // in the order asked. False, with the reason in *error, when the request cannot be taken (the
    // platform refuses to ask, or no answer thread can be made): response is then never called.
    [[nodiscard]] bool requestRecordPermission(std::function<void(bool granted)> response, kest::NSErrorRef* error = nullptr);

    AVAudioSessionCategory category() const;
    bool isActive() const;
    // Whether an answer thread is at work: requests are pending or being answered.
    bool isAnswering() const;

    ~AVAudioSession();

private:
    struct State;
    AVAudioSession();
    std::unique_ptr<State> state_;
};

}  // namespace av
