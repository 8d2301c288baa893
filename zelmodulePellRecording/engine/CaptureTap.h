#pragma once

#include <cstdint>
#include <optional>

#include "av/AVAudioFormat.h"
#include "av/AVAudioPCMBuffer.h"
#include "av/AVAudioTypes.h"
#include "kest/Collections.h"
#include "records/StartAudioRecordOptions.h"

namespace pell {

// The handler installed on the microphone's bus 0. For every captured block it converts the
// audio to 16-bit PCM at targetSampleRate, packs channel 0 little-endian into a byte array and
// hands it to onFrame.
//
// Runs on the engine's capture thread, one block at a time, and holds that thread until onFrame
// returns. It logs nothing and reports no error: a block it cannot convert is skipped.
//
// Each block gets a new converter, primed with the tail of the audio before it, so the frames of
// consecutive blocks join seamlessly, as one conversion of the whole recording would give them.
class CaptureTap {
public:
    CaptureTap(av::AVAudioFormatRef inputFormat, av::AVAudioFormatRef outputFormat, StartAudioRecordOptionsRef options);

    void operator()(const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime& when);

    // The frames a block of frameCount input frames yields at the given rate ratio: the product
    // truncated, or nothing where it is not finite or out of the 32-bit range.
    static std::optional<av::AVAudioFrameCount> capacityFor(double frameCount, double ratio);
    // Channel 0 of the samples, two bytes per sample, low byte first.
    static std::shared_ptr<kest::ByteArray> pack(const std::int16_t* samples, std::size_t stride, av::AVAudioFrameCount count);

private:
    void rememberTail(const av::AVAudioPCMBuffer& block, av::AVAudioFrameCount frames);

    av::AVAudioFormatRef inputFormat_;
    av::AVAudioFormatRef outputFormat_;
    StartAudioRecordOptionsRef options_;
    // The last input frames seen, in the input format; made with the first block.
    av::AVAudioPCMBufferRef history_;
};

}  // namespace pell
