#pragma once

#include <functional>
#include <memory>

#include "av/AVAudioFormat.h"
#include "av/AVAudioPCMBuffer.h"
#include "av/AVAudioTypes.h"

namespace av {

class CaptureEngine;

// Called on the engine's capture thread, once per captured block, with the block in the tap's
// format. It may allocate and call out, but the longer it takes, the sooner the device's ring
// overflows.
using AVAudioNodeTapBlock = std::function<void(const AVAudioPCMBufferRef& buffer, const AVAudioTime& when)>;

// The microphone input of an engine. Bus 0 is its only bus.
class AVAudioInputNode {
public:
    // The hardware format of bus 0: float32 non-interleaved at the device's rate and channel
    // count. When the engine has no device (it could not be opened), a format cannot be made and
    // this is nothing. Any other bus gives nothing.
    AVAudioFormatRef inputFormatForBus(AVAudioNodeBus bus) const;

    // Installs the tap on bus 0, replacing any tap there. The engine cuts the captured audio into
    // blocks of a whole number of 10 ms periods nearest to bufferSize (at least one period),
    // unless the device dictates its own block size.
    void installTapOnBus(AVAudioNodeBus bus, AVAudioFrameCount bufferSize, AVAudioFormatRef format, AVAudioNodeTapBlock block);

    // Removes the tap of bus 0. Once it returns, no tap call is running and none follows, except
    // when called from inside the tap itself, which returns at once and lets the running call end.
    void removeTapOnBus(AVAudioNodeBus bus);

    explicit AVAudioInputNode(std::shared_ptr<CaptureEngine> engine) : engine_(std::move(engine)) {}

private:
    std::shared_ptr<CaptureEngine> engine_;
};

}  // namespace av
