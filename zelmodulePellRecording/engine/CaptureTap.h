#pragma once

#include <cstdint>
#include <optional>

#include "av/AVAudioFormat.h"
#include "av/AVAudioPCMBuffer.h"
#include "av/AVAudioTypes.h"
#include "av/ConversionTimeline.h"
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
// Each block gets a new converter, primed with the tail of the audio before it and started at the
// exact input and output position the block before ended on, so the frames of consecutive blocks
// join seamlessly, as one conversion of the whole recording would give them, whatever the block
// lengths. A block delivers the output frames its input completes (ConversionTimeline): that is
// the truncated product of frames and ratio or one frame more, never a drift. A change of
// targetSampleRate starts a new timeline at the rate read, from the block it is read for on.
// Only channel 0 is converted.
class CaptureTap {
public:
    CaptureTap(av::AVAudioFormatRef inputFormat, av::AVAudioFormatRef outputFormat, StartAudioRecordOptionsRef options);

    void operator()(const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime& when);

    // The frames a block of frameCount input frames yields at the given rate ratio on its own: the
    // product truncated, or nothing where it is not finite or out of the 32-bit range. A block
    // whose product is out of range is skipped.
    static std::optional<av::AVAudioFrameCount> capacityFor(double frameCount, double ratio);
    // Channel 0 of the samples, two bytes per sample, low byte first.
    static std::shared_ptr<kest::ByteArray> pack(const std::int16_t* samples, std::size_t stride, av::AVAudioFrameCount count);

private:
    // The recording as converted so far at one target rate.
    struct Conversion {
        av::AVAudioFormatRef format;  // channel 0 of the output format, at the rate
        av::ConversionTimeline timeline;
    };
    // What all copies of the tap share: the engine may copy the handler it is given.
    struct State {
        std::optional<Conversion> conversion;
        // The latest channel-0 input frames, in the input's sample type, oldest first, ending at
        // the frame length; room for twice historyFrames, so most blocks only append.
        av::AVAudioPCMBufferRef history;
        std::size_t historyFrames = 0;
    };

    // The conversion at targetRate, restarted when the rate changed; nothing when it cannot be made.
    Conversion* conversionAt(double targetRate);
    void keepHistory(std::size_t frames);
    void rememberTail(const av::AVAudioPCMBuffer& block);

    av::AVAudioFormatRef inputFormat_;
    av::AVAudioFormatRef outputFormat_;
    StartAudioRecordOptionsRef options_;
    std::shared_ptr<State> state_;
};

}  // namespace pell
