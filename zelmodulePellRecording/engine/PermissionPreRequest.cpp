/*
 * Asks for microphone permission ahead of a recording, activating the audio session for the
 * question and deactivating it afterwards. A failed setup or request answers false on the caller's
 * thread; otherwise the session's handler passes the answer on.
 */
#include "av/AVAudioSession.h"
#include "engine/AudioRecorder.h"
#include "kest/Console.h"
#include "kest/ZelError.h"

namespace pell {

void preRequestRecordPermission(std::shared_ptr<PermissionCallback> callback) {
    auto session = av::AVAudioSession::sharedInstance();
    kest::NSErrorRef error;
    // The || stops at the first failure, so error describes the step that failed.
    if (!session->setCategory(av::AVAudioSessionCategoryRecord, &error) ||
        !session->setActive(true, av::AVAudioSessionSetActiveOptionsNone, &error)) {
        kest::console.error("预申请麦克风权限失败：", kest::KestError::make(error));
        if (callback) (*callback)(false);
        return;
    }
    const bool asked = session->requestRecordPermission(
        [session, callback](bool granted) {
            kest::console.log("预申请麦克风权限结果：", granted);
            kest::NSErrorRef deactivationError;
            // Deactivation comes before the callback, so the callback runs after the session has
            // been let go; if it fails, that is only logged and the answer stands.
            if (!session->setActive(false, av::AVAudioSessionSetActiveOptionsNone, &deactivationError))
                kest::console.warn("预申请后停用音频会话失败：", kest::KestError::make(deactivationError));
            if (callback) (*callback)(granted);
        },
        &error);
    if (asked) return;
    // No answer will come: the session this call activated is let go, and the caller hears no.
    kest::console.error("预申请麦克风权限失败：", kest::KestError::make(error));
    // A separate error object, discarded: the failed request is already logged.
    kest::NSErrorRef ignored;
    session->setActive(false, av::AVAudioSessionSetActiveOptionsNone, &ignored);
    if (callback) (*callback)(false);
}

}  // namespace pell
