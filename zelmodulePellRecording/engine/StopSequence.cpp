#include "av/AVAudioSession.h"
#include "engine/AudioRecorder.h"
#include "engine/CaptureTap.h"
#include "engine/RecorderState.h"
#include "engine/Sequencing.h"
#include "kest/Console.h"
#include "kest/ZelError.h"

namespace pell {

void stopAudioRecord() {
    std::unique_lock lock(sequencing::lock(), std::defer_lock);
    if (!CaptureTap::isDeliveringOnThisThread()) lock.lock();
    sequencing::beginNewEpoch();

    kest::console.log("停止音频采集");
    const auto engine = audioEngine();
    if (!engine) {
        setIsRecording(false);
        return;
    }
    if (engine->isRunning()) engine->stop();
    const auto node = inputNode();
    if (!node) {
        setIsRecording(false);
        return;
    }
    node->removeTapOnBus(0);
    kest::console.log("移除音频回调");
    kest::NSErrorRef error;
    if (!av::AVAudioSession::sharedInstance()->setActive(false, av::AVAudioSessionSetActiveOptionsNone, &error))
        kest::console.log(kest::KestError::make(error));
    setInputNode(nullptr);
    setAudioEngine(nullptr);
    setIsRecording(false);
}

}  // namespace pell
