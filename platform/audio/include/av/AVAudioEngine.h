#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "av/AVAudioInputNode.h"
#include "kest/NSError.h"

namespace av {

class CaptureEngine;

// An audio engine with one input node, the capture device that the platform settings name.
// The device is opened when the engine is made; if it cannot be, the engine still exists, its
// input format is nothing, and starting fails with the reason.
class AVAudioEngine {
public:
    AVAudioEngine();
    ~AVAudioEngine();
    AVAudioEngine(const AVAudioEngine&) = delete;
    AVAudioEngine& operator=(const AVAudioEngine&) = delete;

    const std::shared_ptr<AVAudioInputNode>& inputNode() const { return inputNode_; }

    // Starts the device and the capture thread. False with the platform's error on failure.
    bool startAndReturnError(kest::NSErrorRef* error);
    bool isRunning() const;
    // Stops the device and the capture thread; in any state. Called from inside the tap it
    // returns at once and the capture thread ends after the running call.
    void stop();

    // Which device, and how many frames this engine's ring has dropped so far. A host that does
    // not hold the engine reads AudioPlatform::captureDiagnostics() instead.
    std::string deviceDescription() const;
    std::uint64_t droppedFrameCount() const;

private:
    std::shared_ptr<CaptureEngine> engine_;
    std::shared_ptr<AVAudioInputNode> inputNode_;
};

}  // namespace av
