#include "av/AVAudioEngine.h"

#include "CaptureEngine.h"

namespace av {

AVAudioEngine::AVAudioEngine()
    : engine_(std::make_shared<CaptureEngine>()), inputNode_(std::make_shared<AVAudioInputNode>(engine_)) {}

// An engine dropped while running stops: a node kept elsewhere must not keep the device open.
AVAudioEngine::~AVAudioEngine() { engine_->stop(); }

bool AVAudioEngine::startAndReturnError(kest::NSErrorRef* error) {
    auto failure = engine_->start();
    if (!failure) return true;
    if (error) *error = std::move(failure);
    return false;
}
bool AVAudioEngine::isRunning() const { return engine_->isRunning(); }
void AVAudioEngine::stop() { engine_->stop(); }
std::string AVAudioEngine::deviceDescription() const { return engine_->deviceDescription(); }
std::uint64_t AVAudioEngine::droppedFrameCount() const { return engine_->droppedFrameCount(); }

}  // namespace av
