/*
 * Turns interleaved playback of varying formats into a queue of mono samples at the recording's
 * rate. feed() has prepare() rebuild the buffers when the rate changes, mixes down piece by piece,
 * and sends each piece to push(), through convertPiece() first if the rates differ. pop() takes
 * chunks out on the other thread. The threads share the ring and the atomics; the buffers and
 * conversion state belong to the feeding thread alone, so feed() must not run on two threads at
 * once.
 */
#include "PlaybackReference.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "av/AVAudioConverter.h"

namespace pell::voice {

namespace {
constexpr int kLowestRate = 1000;
constexpr int kHighestRate = 384000;
// Keeps the mixing sum well inside an int: 64 channels at -32768 add up to -2097152.
constexpr int kMostChannels = 64;
}  // namespace

// The capacity is rounded up to a power of two so that a mask can wrap the indices: 48000 becomes
// 65536 with mask 65535. ring_ must stay declared before mask_, which is computed from its size.
PlaybackReference::PlaybackReference(int captureRate, std::size_t capacitySamples)
    : captureRate_(captureRate),
      ring_(std::bit_ceil(std::max<std::size_t>(capacitySamples, 2))),
      mask_(ring_.size() - 1) {}

VoiceError PlaybackReference::feed(std::span<const std::int16_t> interleaved, int rate, int channels) {
    if (rate < kLowestRate || rate > kHighestRate || channels < 1 || channels > kMostChannels ||
        interleaved.size() % static_cast<std::size_t>(channels) != 0)
        return VoiceError::BadPlayback;
    if (!prepare(rate)) return VoiceError::BadPlayback;
    const auto stride = static_cast<std::size_t>(channels);
    std::int16_t* mono = input_->int16ChannelData()[0];
    for (std::size_t at = 0; at < interleaved.size();) {
        const std::size_t frames = std::min(kPieceFrames, (interleaved.size() - at) / stride);
        for (std::size_t f = 0; f < frames; ++f, at += stride) {
            int sum = 0;
            for (std::size_t c = 0; c < stride; ++c) sum += interleaved[at + c];
            // A mean of int16 values always fits int16. Division truncates toward zero, so 3 and
            // -4 give 0.
            mono[f] = static_cast<std::int16_t>(sum / channels);
        }
        if (conversion_) {
            convertPiece(frames);
        } else {
            push(mono, frames);
        }
    }
    return VoiceError::None;
}

// rate_ is cleared first and set again only at the end, so after a failed attempt the next feed
// tries again instead of using half-built state.
bool PlaybackReference::prepare(int rate) {
    if (rate == rate_) return input_ != nullptr;
    rate_ = 0;
    conversion_.reset();
    auto inputFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, rate, 1, false);
    input_ = av::AVAudioPCMBuffer::initWithPCMFormat(inputFormat, kPieceFrames);
    if (!input_) return false;
    input_->setFrameLength(kPieceFrames);
    lagMs_.store(0, std::memory_order_relaxed);
    if (rate != captureRate_) {
        auto outputFormat = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, captureRate_, 1, false);
        auto timeline = av::ConversionTimeline::forRates(rate, captureRate_);
        auto converter = av::AVAudioConverter::initFromFormat(inputFormat, outputFormat);
        if (!outputFormat || !timeline || !converter) return false;
        // Silence before the first frame, as before the start of one conversion of the whole stream.
        auto history = av::AVAudioPCMBuffer::initWithPCMFormat(inputFormat, std::max<av::AVAudioFrameCount>(converter->primingFrameCount(), 1));
        // From 44100 to 48000 Hz a full piece yields at most ceil(4458.23) + 1 = 4460 frames.
        const auto most = static_cast<av::AVAudioFrameCount>(std::ceil(double(kPieceFrames) * captureRate_ / rate)) + 1;
        auto output = av::AVAudioPCMBuffer::initWithPCMFormat(outputFormat, most);
        if (!history || !output) return false;
        history->setFrameLength(history->frameCapacity());
        // VoiceStage subtracts this from the echo delay it was given, because a reference that
        // arrives later is closer to its echo.
        lagMs_.store(static_cast<int>(std::lround(converter->latencyFrames() * 1000.0 / captureRate_)), std::memory_order_relaxed);
        conversion_ = Conversion{inputFormat, outputFormat, *timeline, std::move(history), std::move(output)};
    }
    rate_ = rate;
    return true;
}

// Each piece gets a new converter, placed at the timeline's position and primed with the preceding
// input, so that the pieces join like one continuous conversion. The history and timeline move on
// even when no converter could be made.
void PlaybackReference::convertPiece(std::size_t frames) {
    Conversion& c = *conversion_;
    input_->setFrameLength(static_cast<av::AVAudioFrameCount>(frames));
    const auto produced = static_cast<av::AVAudioFrameCount>(c.timeline.capacityOf(frames));
    if (auto converter = av::AVAudioConverter::initFromFormat(c.inputFormat, c.outputFormat)) {
        converter->setStreamPosition(c.timeline.inputFrame(), c.timeline.outputFrame());
        converter->primeWithPrecedingInput(*c.history);
        kest::NSErrorRef error;
        const av::AVAudioPCMBufferRef& input = input_;
        converter->convertToBuffer(*c.output, &error, [&input](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
            *status = av::AVAudioConverterInputStatus::HaveData;
            return input;
        });
        // The converter writes every output the piece's input reaches; the timeline's count is the
        // one that keeps the next piece's position exact.
        push(c.output->int16ChannelData()[0], std::min<std::size_t>(produced, c.output->frameLength()));
    }
    // The last input frames prime the next piece's converter.
    std::int16_t* past = c.history->int16ChannelData()[0];
    const std::int16_t* recent = input_->int16ChannelData()[0];
    const std::size_t keep = c.history->frameLength();
    if (frames >= keep) {
        std::memcpy(past, recent + frames - keep, keep * sizeof(std::int16_t));
    } else {
        // With 16 history frames and a piece of 10, the newest 6 old frames move to the front and
        // the 10 new ones follow. The ranges can overlap, hence memmove.
        std::memmove(past, past + frames, (keep - frames) * sizeof(std::int16_t));
        std::memcpy(past + keep - frames, recent, frames * sizeof(std::int16_t));
    }
    c.timeline.advance(frames);
}

// head_ and tail_ only grow and are masked on access, so their difference is the fill level, even
// after the counters wrap.
void PlaybackReference::push(const std::int16_t* samples, std::size_t count) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t accepted = std::min(count, ring_.size() - (head - tail));
    for (std::size_t i = 0; i < accepted; ++i) ring_[(head + i) & mask_] = samples[i];
    // Released after the samples are written; pop()'s acquire of head_ then guarantees that it
    // sees them.
    head_.store(head + accepted, std::memory_order_release);
    if (accepted < count) dropped_.fetch_add(count - accepted, std::memory_order_relaxed);
}

// All or nothing: with 479 samples queued and 480 wanted, it returns false and removes none.
bool PlaybackReference::pop(std::int16_t* chunk, std::size_t samples) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) - tail < samples) return false;
    for (std::size_t i = 0; i < samples; ++i) chunk[i] = ring_[(tail + i) & mask_];
    // Published after the copy, so push() cannot overwrite slots still being read.
    tail_.store(tail + samples, std::memory_order_release);
    return true;
}

}  // namespace pell::voice
