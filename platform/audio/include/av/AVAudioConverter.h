#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "av/AVAudioPCMBuffer.h"
#include "av/AVAudioTypes.h"
#include "kest/NSError.h"

namespace av {

namespace resample { struct FilterDesign; }

// Converts PCM between sample types and rates. Made fresh for every captured block, so making
// one is cheap: the filters for a rate pair are designed once per process, shared and
// immutable, and a converter only points at them.
//
// Channels: output channel c is input channel c. The output may have fewer channels than the
// input; the input channels beyond them are not read (a tap that keeps channel 0 converts only
// channel 0).
//
// Timing: a conversion is a stretch of one stream (setStreamPosition(), by default its start).
// Output frame n of the stream stands for input instant n x inputRate / outputRate, delayed by
// latencyFrames() output frames. The filter reads up to primingFrameCount() input frames before
// the block's first one; those come from primeWithPrecedingInput(), or are silence. A caller that
// hands each new converter the stream position and the tail of the audio before its block gets,
// block after block, exactly the frames that one conversion of the whole stream would give.
class AVAudioConverter {
public:
    // Asked for input whenever the converter needs it, with the frames it would like (a hint)
    // and a slot for the input status.
    using InputBlock = std::function<AVAudioPCMBufferRef(AVAudioPacketCount framesWanted, AVAudioConverterInputStatus* status)>;

    // The most input frames any of the converter's filters weighs for one output.
    static constexpr AVAudioFrameCount kLongestFilterFrames = 4096;

    // Nothing when the formats cannot be converted: either absent, more output than input
    // channels, or a sample type other than float32, int16 or int32.
    static std::optional<AVAudioConverter> initFromFormat(const AVAudioFormatRef& from, const AVAudioFormatRef& to);

    const AVAudioFormatRef& inputFormat() const { return from_; }
    const AVAudioFormatRef& outputFormat() const { return to_; }

    // Fills output up to its frame capacity, pulling input through inputBlock, and sets the
    // output's frame length to the frames written. Frames the input does not reach are zero.
    AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& output, kest::NSErrorRef* error, const InputBlock& inputBlock);

    // Where this conversion's input and output begin within the stream: the input block's first
    // frame is input frame inputFrame, and the first frame written is output frame outputFrame.
    // Both may be reduced by the same whole number of ratio cycles (outputRate and inputRate
    // frames divided by their greatest common divisor). At equal rates only the input is read,
    // frame for frame. Default (0, 0).
    void setStreamPosition(std::uint64_t inputFrame, std::uint64_t outputFrame);

    // Input frames before a block's first frame that the filter may read, when the block's first
    // output is the first one its input completes (0 at equal rates).
    AVAudioFrameCount primingFrameCount() const;
    // The audio just before the next input, in a convertible sample type with at least the
    // output's channel count; its last primingFrameCount() frames are used (fewer are padded with
    // silence in front). Not copied: it must stay alive and unchanged until the conversion returns.
    void primeWithPrecedingInput(const AVAudioPCMBuffer& preceding);
    // Output frames by which the output lags the input (0 at equal rates).
    double latencyFrames() const;

private:
    AVAudioConverter(AVAudioFormatRef from, AVAudioFormatRef to);

    // The block's input, asked for once with the frames that fill capacity outputs.
    AVAudioPCMBufferRef pullInput(std::size_t capacity, const InputBlock& inputBlock, AVAudioConverterInputStatus* status) const;
    // What ends the conversion before any audio is written (the input's status, or a missing
    // or mismatched input or preceding input, with its error), or nothing.
    std::optional<AVAudioConverterOutputStatus> refuseInput(const AVAudioPCMBuffer* input, AVAudioConverterInputStatus status,
                                                            kest::NSErrorRef* error) const;
    // The outputs written from the input, at equal rates and through the filter; the frames
    // after them are left for silence.
    std::size_t copyInto(const AVAudioPCMBuffer& input, AVAudioPCMBuffer& output) const;
    std::size_t resampleInto(const AVAudioPCMBuffer& input, AVAudioPCMBuffer& output) const;

    AVAudioFormatRef from_;
    AVAudioFormatRef to_;
    const AVAudioPCMBuffer* preceding_ = nullptr;
    std::uint64_t inputFrame_ = 0;
    std::uint64_t outputFrame_ = 0;
    // The rate pair's shared filter design, owned by the process-wide cache; none at equal rates.
    const resample::FilterDesign* design_ = nullptr;
};

}  // namespace av
