#include "av/AudioPlatformErrors.h"
#include "av/AVAudioConverter.h"

#include <algorithm>
#include <cmath>

#include "resample/FilterDesign.h"
#include "resample/Kernels.h"
#include "resample/Samples.h"

namespace av {
namespace {

using resample::ChannelView;

// Per-call working space lives on the stack: the capture thread converts without allocating.
constexpr std::size_t kScratchFrames = 8192;   // input window, at least the longest filter
// A whole capture block's outputs at once: the phases of a ratio like 320:441 then have enough
// outputs each to share their rows' loads.
constexpr std::size_t kOutputChunk = 2048;

static_assert(AVAudioConverter::kLongestFilterFrames == resample::kMaxTaps);

void fail(kest::NSErrorRef* error, AudioErrorCode code, const char* text) {
    if (error) *error = makeAudioError(code, text);
}

bool sameRate(double a, double b) { return a == b; }

// ceil(a x b / c), exact.
std::uint64_t ceilMulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const resample::Quotient q = resample::mulDiv(a, b, c);
    return q.quotient + (q.remainder != 0);
}

}  // namespace

AVAudioConverter::AVAudioConverter(AVAudioFormatRef from, AVAudioFormatRef to) : from_(std::move(from)), to_(std::move(to)) {}

std::optional<AVAudioConverter> AVAudioConverter::initFromFormat(const AVAudioFormatRef& from, const AVAudioFormatRef& to) {
    if (!from || !to) return std::nullopt;
    if (to->channelCount() > from->channelCount()) return std::nullopt;
    if (!resample::isConvertibleType(from->commonFormat()) || !resample::isConvertibleType(to->commonFormat()))
        return std::nullopt;
    AVAudioConverter converter(from, to);
    if (!sameRate(from->sampleRate(), to->sampleRate())) {
        const resample::RateRatio ratio = resample::reduceRates(from->sampleRate(), to->sampleRate());
        if (!(ratio.up == 1 && ratio.down == 1)) converter.design_ = &resample::filterDesignFor(ratio);
    }
    return converter;
}

void AVAudioConverter::setStreamPosition(std::uint64_t inputFrame, std::uint64_t outputFrame) {
    inputFrame_ = inputFrame;
    outputFrame_ = outputFrame;
}

AVAudioFrameCount AVAudioConverter::primingFrameCount() const {
    return design_ ? static_cast<AVAudioFrameCount>(std::min<std::uint64_t>(design_->primingFrames(), UINT32_MAX)) : 0;
}

double AVAudioConverter::latencyFrames() const { return design_ ? design_->latencyFrames() : 0.0; }

void AVAudioConverter::primeWithPrecedingInput(const AVAudioPCMBuffer& preceding) { preceding_ = &preceding; }

AVAudioConverterOutputStatus AVAudioConverter::convertToBuffer(AVAudioPCMBuffer& output, kest::NSErrorRef* error,
                                                               const InputBlock& inputBlock) {
    const AVAudioChannelCount channels = to_->channelCount();
    const std::size_t capacity = output.frameCapacity();
    const AVAudioFormat& outFormat = *output.format();
    if (outFormat.channelCount() != channels || !resample::isConvertibleType(outFormat.commonFormat())) {
        fail(error, AudioErrorCode::ConverterFormatMismatch, "output buffer format does not match the converter");
        return AVAudioConverterOutputStatus::Error;
    }
    // A whole-buffer view of each output channel: frames up to the capacity are written.
    output.setFrameLength(output.frameCapacity());
    auto outChannel = [&](AVAudioChannelCount c) { return resample::channelOf(output, c); };
    auto silenceFrom = [&](std::size_t frame) {
        for (AVAudioChannelCount c = 0; c < channels; ++c) resample::writeSilence(outChannel(c), frame, capacity);
        output.setFrameLength(static_cast<AVAudioFrameCount>(frame));
    };

    std::uint64_t wanted = capacity;
    if (design_) wanted = (std::uint64_t(capacity) * design_->ratio.down + design_->ratio.up - 1) / design_->ratio.up;
    AVAudioConverterInputStatus status = AVAudioConverterInputStatus::HaveData;
    // Asked once: the block may hand back the same buffer forever, so there is no "until the end".
    const AVAudioPCMBufferRef input =
        inputBlock ? inputBlock(static_cast<AVAudioPacketCount>(std::min<std::uint64_t>(wanted, UINT32_MAX)), &status) : nullptr;
    if (status != AVAudioConverterInputStatus::HaveData) {
        silenceFrom(0);
        return status == AVAudioConverterInputStatus::NoDataNow ? AVAudioConverterOutputStatus::InputRanDry
                                                                : AVAudioConverterOutputStatus::EndOfStream;
    }
    if (!input) {
        silenceFrom(0);
        fail(error, AudioErrorCode::ConverterNoInput, "input block reported data but returned no buffer");
        return AVAudioConverterOutputStatus::Error;
    }
    const AVAudioFormat& inFormat = *input->format();
    if (inFormat.channelCount() != from_->channelCount() || !resample::isConvertibleType(inFormat.commonFormat())) {
        silenceFrom(0);
        fail(error, AudioErrorCode::ConverterFormatMismatch, "input buffer format does not match the converter");
        return AVAudioConverterOutputStatus::Error;
    }
    const bool primed = preceding_ && preceding_->format() && preceding_->format()->channelCount() >= channels &&
                        resample::isConvertibleType(preceding_->format()->commonFormat());
    if (preceding_ && !primed) {
        silenceFrom(0);
        fail(error, AudioErrorCode::ConverterFormatMismatch, "preceding input format does not match the converter");
        return AVAudioConverterOutputStatus::Error;
    }

    const resample::Kernels& kernels = resample::activeKernels();
    const std::uint64_t frames = input->frameLength();

    if (!design_) {
        const std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, frames));
        for (AVAudioChannelCount c = 0; c < channels; ++c)
            resample::copyConverted(kernels, resample::channelOf(*input, c), outChannel(c), written);
        silenceFrom(written);
        return AVAudioConverterOutputStatus::HaveData;
    }

    const resample::FilterDesign& d = *design_;
    const std::uint64_t up = d.ratio.up, down = d.ratio.down;
    const std::int64_t reach = static_cast<std::int64_t>(d.taps) - 1;
    const std::uint64_t i0 = inputFrame_, n0 = outputFrame_;
    // Output n of the stream sits at input instant n x down / up; its newest input frame is the
    // floor of that, and this block holds input frames [i0, i0 + frames).
    auto outputsBefore = [&](std::uint64_t inputFrame) {
        const std::uint64_t n = ceilMulDiv(inputFrame, up, down);
        return n > n0 ? n - n0 : 0;
    };
    // Outputs whose newest input frame the block holds, and the first whose window lies wholly inside it.
    const std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, outputsBefore(i0 + frames)));
    const std::uint64_t firstInside = outputsBefore(i0 + static_cast<std::uint64_t>(reach));
    const std::uint64_t maxChunkFromScratch = (kScratchFrames - d.taps - 1) * up / down + 1;

    alignas(32) float window[kScratchFrames];
    alignas(32) float produced[kOutputChunk];
    for (AVAudioChannelCount c = 0; c < channels; ++c) {
        const ChannelView in = resample::channelOf(*input, c);
        const ChannelView before = primed ? resample::channelOf(*preceding_, c) : ChannelView{};
        const ChannelView out = outChannel(c);
        const bool direct = in.type == AVAudioPCMFormatFloat32 && in.stride == 1;
        for (std::uint64_t k = 0; k < written;) {
            const resample::Quotient instant = resample::mulDiv(n0 + k, down, up);
            const std::uint64_t phase = instant.remainder;
            const auto base = static_cast<std::int64_t>(instant.quotient - i0);
            const std::int64_t start = base - reach;
            std::uint64_t count = std::min<std::uint64_t>(written - k, kOutputChunk);
            const float* x;
            if (direct && start >= 0) {
                x = static_cast<const float*>(in.data) + start;
            } else {
                count = std::min(count, maxChunkFromScratch);
                if (direct) count = std::min(count, firstInside - k);
                const auto last = static_cast<std::int64_t>(resample::mulDiv(n0 + k + count - 1, down, up).quotient - i0);
                const auto span = static_cast<std::size_t>(last - start + 1);
                // The window may begin before the block: those frames are the preceding input's tail.
                if (start < 0) {
                    const auto head = static_cast<std::size_t>(std::min<std::int64_t>(-start, std::int64_t(span)));
                    resample::readFloat(before, static_cast<std::int64_t>(before.frames) + start, head, window);
                    resample::readFloat(in, 0, span - head, window + head);
                } else {
                    resample::readFloat(in, start, span, window);
                }
                x = window;
            }
            if (d.blended) kernels.runBlended(d, phase, x, count, produced);
            else kernels.runExact(d, phase, x, count, produced);
            resample::writeFloat(kernels, out, static_cast<std::size_t>(k), produced, static_cast<std::size_t>(count));
            k += count;
        }
    }
    silenceFrom(written);
    return AVAudioConverterOutputStatus::HaveData;
}

}  // namespace av
