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

namespace {

// A buffer's format fits a side of the conversion: its channel count and a convertible type.
bool fitsFormat(const AVAudioFormat& format, AVAudioChannelCount channels) {
    return format.channelCount() == channels && resample::isConvertibleType(format.commonFormat());
}

// Zeroes every output channel from frame up to the capacity; the output then holds frame frames.
void silenceFrom(AVAudioPCMBuffer& output, std::size_t frame) {
    const AVAudioChannelCount channels = output.format()->channelCount();
    for (AVAudioChannelCount c = 0; c < channels; ++c)
        resample::writeSilence(resample::channelOf(output, c), frame, output.frameCapacity());
    output.setFrameLength(static_cast<AVAudioFrameCount>(frame));
}

// Frames [0, count) of every output channel from the same input channel, at equal rates.
void copyChannels(const AVAudioPCMBuffer& input, AVAudioPCMBuffer& output, std::size_t count) {
    const resample::Kernels& kernels = resample::activeKernels();
    const AVAudioChannelCount channels = output.format()->channelCount();
    for (AVAudioChannelCount c = 0; c < channels; ++c)
        resample::copyConverted(kernels, resample::channelOf(input, c), resample::channelOf(output, c), count);
}

// One block's resampling, the same for every channel: the design, where the block lies in the
// stream, and how many outputs it gives.
struct ResamplePlan {
    const resample::FilterDesign& design;
    const resample::Kernels& kernels;
    std::uint64_t firstInput;    // the stream's input frame at the block's first frame
    std::uint64_t firstOutput;   // the stream's output frame written first
    std::int64_t reach;          // input frames before an output's newest one that its filter reads
    std::uint64_t written;       // outputs the block completes, up to the capacity
    std::uint64_t firstInside;   // the first output whose window lies wholly inside the block
    std::uint64_t maxChunkFromScratch;  // outputs whose windows fit in the scratch window at once
};

// The plan of a block of `frames` input frames at stream position (firstInput, firstOutput).
ResamplePlan planResampling(const resample::FilterDesign& d, std::uint64_t firstInput, std::uint64_t firstOutput,
                            std::uint64_t frames, std::size_t capacity) {
    const std::uint64_t up = d.ratio.up, down = d.ratio.down;
    const std::int64_t reach = static_cast<std::int64_t>(d.taps) - 1;
    // Output n of the stream sits at input instant n x down / up; its newest input frame is the
    // floor of that, and this block holds input frames [firstInput, firstInput + frames).
    auto outputsBefore = [&](std::uint64_t inputFrame) {
        const std::uint64_t n = ceilMulDiv(inputFrame, up, down);
        return n > firstOutput ? n - firstOutput : 0;
    };
    return ResamplePlan{
        d,
        resample::activeKernels(),
        firstInput,
        firstOutput,
        reach,
        std::min<std::uint64_t>(capacity, outputsBefore(firstInput + frames)),
        outputsBefore(firstInput + static_cast<std::uint64_t>(reach)),
        (kScratchFrames - d.taps - 1) * up / down + 1,
    };
}

// Frames [start, start + span) of the block copied as float into window; those before the block
// (start < 0) from the preceding input's tail.
void copySpan(const ChannelView& in, const ChannelView& before, std::int64_t start, std::size_t span, float* window) {
    if (start < 0) {
        const auto head = static_cast<std::size_t>(std::min<std::int64_t>(-start, std::int64_t(span)));
        resample::readFloat(before, static_cast<std::int64_t>(before.frames) + start, head, window);
        resample::readFloat(in, 0, span - head, window + head);
    } else {
        resample::readFloat(in, start, span, window);
    }
}

// The input window of a chunk of outputs that starts at output k and whose first window begins
// at block frame start, copied as float into window. It may begin before the block: those
// frames are the preceding input's tail. Shortens count to what the window holds.
void fillWindow(const ResamplePlan& plan, const ChannelView& in, const ChannelView& before, bool direct,
                std::uint64_t k, std::int64_t start, std::uint64_t& count, float* window) {
    const resample::FilterDesign& d = plan.design;
    count = std::min(count, plan.maxChunkFromScratch);
    if (direct) count = std::min(count, plan.firstInside - k);
    const auto last = static_cast<std::int64_t>(
        resample::mulDiv(plan.firstOutput + k + count - 1, d.ratio.down, d.ratio.up).quotient - plan.firstInput);
    copySpan(in, before, start, static_cast<std::size_t>(last - start + 1), window);
}

// Frames [start, start + span) of the block as float: in place where float input with unit stride
// holds them all, else copied into window, frames before the block from the preceding input.
const float* readSpan(const ChannelView& in, const ChannelView& before, std::int64_t start, std::size_t span, float* window) {
    const auto end = start + static_cast<std::int64_t>(span);
    if (in.type == AVAudioPCMFormatFloat32 && in.stride == 1 && start >= 0 && end <= static_cast<std::int64_t>(in.frames))
        return static_cast<const float*>(in.data) + start;
    copySpan(in, before, start, span, window);
    return window;
}

// Mid frames a staged chunk may need at once, and so the outputs it may hold.
constexpr std::size_t kMidFrames = 3072;

// A staged design's outputs of one channel: for each chunk, the frames each half-band decimation
// gives that the next stage reads (frame m from its input's frames ending at 2m: the even ones by
// its row 1, the odd one at their centre by one half), then the outputs from the last one's. Each
// stage's frame and each output is the same sum whichever chunk computes it.
void resampleStaged(const ResamplePlan& plan, const ChannelView& in, const ChannelView& before, const ChannelView& out) {
    const resample::FilterDesign& d = plan.design;
    const resample::FilterDesign& last = *d.interpolator;
    const std::size_t stages = d.decimators.size();
    const std::uint64_t maxCount = std::min<std::uint64_t>((kMidFrames - last.taps - 1) * last.ratio.up / last.ratio.down,
                                                           (kScratchFrames - d.taps - 4) / d.ratio.down + 1);
    alignas(64) float window[kScratchFrames];
    alignas(64) float streams[kScratchFrames + 64];
    alignas(64) float mids[2][kScratchFrames / 2 + 64];
    alignas(64) float produced[kOutputChunk];
    for (std::uint64_t k = 0; k < plan.written;) {
        const std::uint64_t count = std::min<std::uint64_t>({plan.written - k, kOutputChunk, maxCount});
        const resample::Quotient head = resample::mulDiv(plan.firstOutput + k, last.ratio.down, last.ratio.up);
        const std::uint64_t newest = resample::mulDiv(plan.firstOutput + k + count - 1, last.ratio.down, last.ratio.up).quotient;
        // Each stage's frames the next one reads, signed: near the stream's start they lie before it.
        std::int64_t first[resample::kMostHalfBandStages + 1];
        std::size_t frames[resample::kMostHalfBandStages + 1];
        first[stages] = static_cast<std::int64_t>(head.quotient) - static_cast<std::int64_t>(last.taps) + 1;
        frames[stages] = static_cast<std::size_t>(static_cast<std::int64_t>(newest) - first[stages] + 1);
        for (std::size_t s = stages; s-- > 0;) {
            const std::int64_t taps = d.decimators[s]->taps;
            first[s] = 2 * (first[s + 1] - taps + 1);
            frames[s] = 2 * (frames[s + 1] - 1) + static_cast<std::size_t>(2 * taps - 1);
        }
        const float* x = readSpan(in, before, first[0] - static_cast<std::int64_t>(plan.firstInput), frames[0], window);
        for (std::size_t s = 0; s < stages; ++s) {
            const resample::FilterDesign& halfBand = *d.decimators[s];
            const std::size_t length = frames[s] / 2 + 17;
            plan.kernels.splitFrames(x, frames[s], 2, streams, length);
            plan.kernels.runHalving(halfBand, streams, streams + length + halfBand.taps / 2 - 1, frames[s + 1], mids[s % 2]);
            x = mids[s % 2];
        }
        plan.kernels.runExact(last, head.remainder, x, count, produced);
        resample::writeFloat(plan.kernels, out, static_cast<std::size_t>(k), produced, static_cast<std::size_t>(count));
        k += count;
    }
}

// A halving design's outputs of one channel: for each chunk, the even and odd mid frames its
// outputs read (twiceOut's outputs, mid frame m at input instant m x down / (2 x up)), each parity
// a run of its own, then the half-band decimation of those. Each mid frame and each output is the
// same sum whichever chunk computes it.
void resampleHalving(const ResamplePlan& plan, const ChannelView& in, const ChannelView& before, const ChannelView& out) {
    const resample::FilterDesign& d = plan.design;
    const resample::FilterDesign& first = *d.twiceOut;
    const resample::FilterDesign& halver = *d.halver;
    const std::uint64_t up = d.ratio.up, down = d.ratio.down, taps = halver.taps;
    // Every other mid frame: two mid frames are down / up input frames.
    const resample::Step step{2 * first.ratio.down / first.ratio.up, 2 * first.ratio.down % first.ratio.up};
    // Whole output cycles added to the stream positions put every mid frame a chunk reads at a
    // positive index; they change no phase.
    const std::uint64_t cycles = (taps + up - 1) / up;
    // The span a chunk reads lies within its outputs' reach of the first one's newest input frame.
    const std::uint64_t fromScratch = (kScratchFrames - d.taps - 4) * up / down + 1;
    const std::uint64_t maxCount = std::min<std::uint64_t>({kOutputChunk, kMidFrames - taps + 1, fromScratch});
    alignas(64) float window[kScratchFrames];
    alignas(64) float streams[kScratchFrames + 64];
    alignas(64) float even[kMidFrames];
    alignas(64) float odd[kMidFrames];
    alignas(64) float produced[kOutputChunk];
    for (std::uint64_t k = 0; k < plan.written;) {
        const std::uint64_t count = std::min<std::uint64_t>(plan.written - k, maxCount);
        // Output n reads the even mid frames 2q, q from n - taps + 1 to n, and the odd one
        // 2 (n - taps / 2) + 1.
        const std::uint64_t n = plan.firstOutput + k + cycles * up;
        const std::uint64_t evens = count + taps - 1;
        const resample::Quotient evenAt = resample::mulDiv(2 * (n - taps + 1), first.ratio.down, first.ratio.up);
        const resample::Quotient oddAt = resample::mulDiv(2 * (n - taps / 2) + 1, first.ratio.down, first.ratio.up);
        const std::uint64_t newest = resample::mulDiv(n + count - 1, down, up).quotient;
        // The input frames from the first even mid frame's window to the last output's newest.
        const std::int64_t start = static_cast<std::int64_t>(evenAt.quotient - (first.taps - 1)) -
                                   static_cast<std::int64_t>(plan.firstInput + cycles * down);
        const auto span = static_cast<std::size_t>(newest - evenAt.quotient + first.taps);
        const float* x = readSpan(in, before, start, span, window);
        const std::size_t oddWindow = static_cast<std::size_t>(oddAt.quotient - evenAt.quotient);
        if (first.laneStride) {
            const std::size_t length = span / first.laneStride + 17;
            plan.kernels.splitFrames(x, span, first.laneStride, streams, length);
            const resample::SplitSpan split{streams, length};
            plan.kernels.runInLanes(first, evenAt.remainder, step, split, 0, evens, even);
            plan.kernels.runInLanes(first, oddAt.remainder, step, split, oddWindow, count, odd);
        } else {
            plan.kernels.runRows(first, evenAt.remainder, step, x, evens, even);
            plan.kernels.runRows(first, oddAt.remainder, step, x + oddWindow, count, odd);
        }
        plan.kernels.runHalving(halver, even, odd, count, produced);
        resample::writeFloat(plan.kernels, out, static_cast<std::size_t>(k), produced, static_cast<std::size_t>(count));
        k += count;
    }
}

// The plan's outputs of one channel, chunk by chunk. Float input with unit stride is read in
// place wherever a chunk's windows lie inside the block; anything else goes through a window
// copied as float.
void resampleChannel(const ResamplePlan& plan, const ChannelView& in, const ChannelView& before, const ChannelView& out) {
    const resample::FilterDesign& d = plan.design;
    const bool direct = in.type == AVAudioPCMFormatFloat32 && in.stride == 1;
    alignas(32) float window[kScratchFrames];
    alignas(32) float produced[kOutputChunk];
    for (std::uint64_t k = 0; k < plan.written;) {
        const resample::Quotient instant = resample::mulDiv(plan.firstOutput + k, d.ratio.down, d.ratio.up);
        const std::uint64_t phase = instant.remainder;
        const std::int64_t start = static_cast<std::int64_t>(instant.quotient - plan.firstInput) - plan.reach;
        std::uint64_t count = std::min<std::uint64_t>(plan.written - k, kOutputChunk);
        const float* x;
        if (direct && start >= 0) {
            x = static_cast<const float*>(in.data) + start;
        } else {
            fillWindow(plan, in, before, direct, k, start, count, window);
            x = window;
        }
        if (d.halfBand) plan.kernels.runHalfBand(d, phase, x, count, produced);
        else if (d.blended) plan.kernels.runBlended(d, phase, x, count, produced);
        else plan.kernels.runExact(d, phase, x, count, produced);
        resample::writeFloat(plan.kernels, out, static_cast<std::size_t>(k), produced, static_cast<std::size_t>(count));
        k += count;
    }
}

}  // namespace

AVAudioConverterOutputStatus AVAudioConverter::convertToBuffer(AVAudioPCMBuffer& output, kest::NSErrorRef* error,
                                                               const InputBlock& inputBlock) {
    if (!fitsFormat(*output.format(), to_->channelCount())) {
        fail(error, AudioErrorCode::ConverterFormatMismatch, "output buffer format does not match the converter");
        return AVAudioConverterOutputStatus::Error;
    }
    output.setFrameLength(output.frameCapacity());
    AVAudioConverterInputStatus status = AVAudioConverterInputStatus::HaveData;
    const AVAudioPCMBufferRef input = pullInput(output.frameCapacity(), inputBlock, &status);
    if (const auto refused = refuseInput(input.get(), status, error)) {
        silenceFrom(output, 0);
        return *refused;
    }
    silenceFrom(output, design_ ? resampleInto(*input, output) : copyInto(*input, output));
    return AVAudioConverterOutputStatus::HaveData;
}

AVAudioPCMBufferRef AVAudioConverter::pullInput(std::size_t capacity, const InputBlock& inputBlock,
                                                AVAudioConverterInputStatus* status) const {
    if (!inputBlock) return nullptr;
    std::uint64_t wanted = capacity;
    if (design_) wanted = (std::uint64_t(capacity) * design_->ratio.down + design_->ratio.up - 1) / design_->ratio.up;
    // Asked once: the block may hand back the same buffer forever, so there is no "until the end".
    return inputBlock(static_cast<AVAudioPacketCount>(std::min<std::uint64_t>(wanted, UINT32_MAX)), status);
}

std::optional<AVAudioConverterOutputStatus> AVAudioConverter::refuseInput(const AVAudioPCMBuffer* input,
                                                                          AVAudioConverterInputStatus status,
                                                                          kest::NSErrorRef* error) const {
    if (status != AVAudioConverterInputStatus::HaveData)
        return status == AVAudioConverterInputStatus::NoDataNow ? AVAudioConverterOutputStatus::InputRanDry
                                                                : AVAudioConverterOutputStatus::EndOfStream;
    if (!input) {
        fail(error, AudioErrorCode::ConverterNoInput, "input block reported data but returned no buffer");
        return AVAudioConverterOutputStatus::Error;
    }
    if (!fitsFormat(*input->format(), from_->channelCount())) {
        fail(error, AudioErrorCode::ConverterFormatMismatch, "input buffer format does not match the converter");
        return AVAudioConverterOutputStatus::Error;
    }
    const bool primable = preceding_ && preceding_->format() && preceding_->format()->channelCount() >= to_->channelCount() &&
                          resample::isConvertibleType(preceding_->format()->commonFormat());
    if (preceding_ && !primable) {
        fail(error, AudioErrorCode::ConverterFormatMismatch, "preceding input format does not match the converter");
        return AVAudioConverterOutputStatus::Error;
    }
    return std::nullopt;
}

std::size_t AVAudioConverter::copyInto(const AVAudioPCMBuffer& input, AVAudioPCMBuffer& output) const {
    const auto written = static_cast<std::size_t>(std::min<std::uint64_t>(output.frameCapacity(), input.frameLength()));
    copyChannels(input, output, written);
    return written;
}

std::size_t AVAudioConverter::resampleInto(const AVAudioPCMBuffer& input, AVAudioPCMBuffer& output) const {
    const ResamplePlan plan = planResampling(*design_, inputFrame_, outputFrame_, input.frameLength(), output.frameCapacity());
    for (AVAudioChannelCount c = 0; c < to_->channelCount(); ++c) {
        const ChannelView before = preceding_ ? resample::channelOf(*preceding_, c) : ChannelView{};
        if (design_->halves()) resampleHalving(plan, resample::channelOf(input, c), before, resample::channelOf(output, c));
        else if (design_->staged()) resampleStaged(plan, resample::channelOf(input, c), before, resample::channelOf(output, c));
        else resampleChannel(plan, resample::channelOf(input, c), before, resample::channelOf(output, c));
    }
    return static_cast<std::size_t>(plan.written);
}

}  // namespace av
