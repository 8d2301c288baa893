/*
 * Passes format and tap calls for bus 0 on to the shared CaptureEngine; for another bus the format
 * is null and the tap calls do nothing, without an error.
 */
#include "av/AVAudioInputNode.h"

#include "CaptureEngine.h"

namespace av {

AVAudioFormatRef AVAudioInputNode::inputFormatForBus(AVAudioNodeBus bus) const {
    return bus == 0 ? engine_->hardwareFormat() : nullptr;
}

void AVAudioInputNode::installTapOnBus(AVAudioNodeBus bus, AVAudioFrameCount bufferSize, AVAudioFormatRef format,
                                       AVAudioNodeTapBlock block) {
    if (bus == 0) engine_->installTap(bufferSize, std::move(format), std::move(block));
}

void AVAudioInputNode::removeTapOnBus(AVAudioNodeBus bus) {
    if (bus == 0) engine_->removeTap();
}

}  // namespace av
