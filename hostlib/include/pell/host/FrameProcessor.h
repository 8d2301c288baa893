#pragma once

#include "pell/host/Reports.h"

namespace pell::host {

// A stage between the module's frames and the host's queue, one per recording (a voice stage,
// say). Runs on the capture thread, one frame at a time, in order: it must not block, and the
// longer it takes the sooner the device's ring overflows. It may replace the frame's samples
// (owner, data, bytes) but not its index, position or times. Nothing it throws leaves it: a
// processor that throws loses that frame's processing, not the frame.
class FrameProcessor {
public:
    virtual ~FrameProcessor() = default;
    // Once, before the first frame, with the rate the frames will have.
    virtual void begin(double sampleRate) { (void)sampleRate; }
    virtual void process(Frame& frame) = 0;
};

}  // namespace pell::host
