#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "av/AVAudioPCMBuffer.h"
#include "av/AVAudioTypes.h"
#include "kest/NSError.h"

namespace av {

namespace resample { struct FilterDesign; }

// Converts PCM between sample types and rates, keeping the channel count. Made fresh for every
// captured block, so making one is cheap: the filters for a rate pair are designed once per
// process, shared and immutable, and a converter only points at them.
//
// Timing: output frame k of a conversion stands for the instant k / outputRate after the first
// input frame, delayed by latencyFrames() output frames. The filter reads primingFrameCount()
// input frames before the first one; those come from primeWithPrecedingInput(), or are silence.
// A caller that hands each new converter the tail of the audio before its block gets, block
// after block, exactly the frames that one conversion of the whole stream would give.
class AVAudioConverter {
public:
    // Asked for input whenever the converter needs it, with the frames it would like (a hint)
    // and a slot for the input status.
    using InputBlock = std::function<AVAudioPCMBufferRef(AVAudioPacketCount framesWanted, AVAudioConverterInputStatus* status)>;

    // Nothing when the formats cannot be converted: either absent, different channel counts, or a
    // sample type other than float32, int16 or int32.
    static std::optional<AVAudioConverter> initFromFormat(const AVAudioFormatRef& from, const AVAudioFormatRef& to);

    const AVAudioFormatRef& inputFormat() const { return from_; }
    const AVAudioFormatRef& outputFormat() const { return to_; }

    // Fills output up to its frame capacity, pulling input through inputBlock, and sets the
    // output's frame length to the frames written. Frames the input does not reach are zero.
    AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& output, kest::NSErrorRef* error, const InputBlock& inputBlock);

    // Input frames before a block's first frame that the filter reads (0 at equal rates).
    AVAudioFrameCount primingFrameCount() const;
    // The audio just before the next input, in the input format; its last primingFrameCount()
    // frames are used (fewer are padded with silence in front). Not copied: it must stay alive
    // and unchanged until the conversion returns.
    void primeWithPrecedingInput(const AVAudioPCMBuffer& preceding);
    // Output frames by which the output lags the input (0 at equal rates).
    double latencyFrames() const;

private:
    AVAudioConverter(AVAudioFormatRef from, AVAudioFormatRef to);

    AVAudioFormatRef from_;
    AVAudioFormatRef to_;
    const AVAudioPCMBuffer* preceding_ = nullptr;
    // The rate pair's shared filter design, owned by the process-wide cache; none at equal rates.
    const resample::FilterDesign* design_ = nullptr;
};

}  // namespace av
