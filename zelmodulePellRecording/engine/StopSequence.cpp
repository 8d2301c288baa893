/*
 * Stops a recording and releases its capture. The turn from beginStop spans the whole release, so
 * no start is admitted and no other stop proceeds until it ends. A launch ended from inside its
 * own tap calls releaseCapture directly.
 */
#include "engine/StopSequence.h"

#include "av/AVAudioSession.h"
#include "engine/AudioRecorder.h"
#include "engine/RecorderState.h"
#include "engine/Sequencing.h"
#include "kest/Console.h"
#include "kest/ZelError.h"

namespace pell {

void releaseCapture(const std::shared_ptr<av::AVAudioEngine>& engine, const std::shared_ptr<av::AVAudioInputNode>& node) {
    if (engine->isRunning()) engine->stop();
    node->removeTapOnBus(0);
    kest::console.log("移除音频回调");
    kest::NSErrorRef error;
    if (!av::AVAudioSession::sharedInstance()->setActive(false, av::AVAudioSessionSetActiveOptionsNone, &error))
        kest::console.log(kest::KestError::make(error));
    setInputNode(nullptr);
    setAudioEngine(nullptr);
}

void stopAudioRecord() {
    kest::console.log("停止音频采集");
    // Declared before engine and node, so destroyed after them: the references held here are
    // dropped before the turn ends.
    const auto turn = sequencing::beginStop();
    if (!turn) return;
    // Each variable is read once: the engine and node in hand are the ones released.
    const auto engine = audioEngine();
    if (!engine) return;
    const auto node = inputNode();
    if (!node) {
        if (engine->isRunning()) engine->stop();
        return;
    }
    releaseCapture(engine, node);
}

}  // namespace pell
