#include "engine/CaptureTap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "av/AVAudioConverter.h"
#include "engine/RecorderState.h"

namespace pell {

CaptureTap::CaptureTap(av::AVAudioFormatRef inputFormat, av::AVAudioFormatRef outputFormat,
                       StartAudioRecordOptionsRef options)
    : inputFormat_(std::move(inputFormat)),
      outputFormat_(std::move(outputFormat)),
      options_(std::move(options)),
      state_(std::make_shared<State>()) {
    // The start rate's filter and the history are made here, on the starting thread, so the
    // first captured block neither designs a filter nor allocates them.
    if (inputFormat_ && outputFormat_) conversionAt(outputFormat_->sampleRate());
}

std::optional<av::AVAudioFrameCount> CaptureTap::capacityFor(double frameCount, double ratio) {
    const double product = frameCount * ratio;
    if (!std::isfinite(product) || product <= -1.0 || product >= 4294967296.0) return std::nullopt;
    return static_cast<av::AVAudioFrameCount>(product);
}

std::shared_ptr<kest::ByteArray> CaptureTap::pack(const std::int16_t* samples, std::size_t stride,
                                                  av::AVAudioFrameCount count) {
    // Low byte first, as pushing each sample's two bytes would give, but filled in place: one
    // loop the compiler can vectorise instead of two checked appends a sample.
    std::vector<std::uint8_t> bytes(std::size_t{count} * 2);
    for (av::AVAudioFrameCount k = 0; k < count; ++k) {
        const auto s = static_cast<std::uint16_t>(samples[std::size_t{k} * stride]);
        bytes[2 * std::size_t{k}] = static_cast<std::uint8_t>(s & 0xFF);
        bytes[2 * std::size_t{k} + 1] = static_cast<std::uint8_t>(s >> 8);
    }
    return std::make_shared<kest::ByteArray>(std::move(bytes));
}

CaptureTap::Conversion* CaptureTap::conversionAt(double targetRate) {
    State& state = *state_;
    if (state.conversion && state.conversion->timeline.outputRate() == targetRate) return &*state.conversion;
    // A new rate starts a new timeline: what came before was a conversion at another ratio.
    state.conversion.reset();
    auto timeline = av::ConversionTimeline::forRates(inputFormat_->sampleRate(), targetRate);
    if (!timeline || !outputFormat_) return nullptr;
    auto format = av::AVAudioFormat::initWithCommonFormat(outputFormat_->commonFormat(), targetRate, 1, false);
    // Made once here so that the rate pair's filter is designed before the blocks need it.
    auto converter = av::AVAudioConverter::initFromFormat(inputFormat_, format);
    if (!converter) return nullptr;
    // Enough for any filter, so that a later change of rate finds the audio before it.
    keepHistory(std::max<std::size_t>(converter->primingFrameCount(), av::AVAudioConverter::kLongestFilterFrames));
    state.conversion = Conversion{std::move(format), *timeline};
    return &*state.conversion;
}

void CaptureTap::operator()(const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime&) {
    if (!buffer || !inputFormat_) return;
    const double target = targetSampleRate();
    const av::AVAudioFrameCount frames = buffer->frameLength();
    // The block's own product bounds the capacity: where it is out of range the block is skipped.
    const auto alone = capacityFor(static_cast<double>(frames), target / inputFormat_->sampleRate());
    if (!alone || !outputFormat_) return;
    Conversion* conversion = conversionAt(target);
    // No rate to convert to (zero or negative) still gives an empty frame where the product is below 1.
    const std::uint64_t completed = conversion ? conversion->timeline.capacityOf(frames) : *alone;
    if (completed > UINT32_MAX || (!conversion && completed != 0)) return;
    const auto capacity = static_cast<av::AVAudioFrameCount>(completed);

    std::shared_ptr<kest::ByteArray> frame;
    if (auto output = av::AVAudioPCMBuffer::initWithPCMFormat(conversion ? conversion->format : outputFormat_, capacity)) {
        output->setFrameLength(capacity);
        if (auto converter = av::AVAudioConverter::initFromFormat(inputFormat_, output->format())) {
            if (conversion) converter->setStreamPosition(conversion->timeline.inputFrame(), conversion->timeline.outputFrame());
            if (state_->history) converter->primeWithPrecedingInput(*state_->history);
            kest::NSErrorRef error;
            converter->convertToBuffer(*output, &error, [&buffer](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
                *status = av::AVAudioConverterInputStatus::HaveData;
                return buffer;
            });
            if (const std::int16_t* const* samples = output->int16ChannelData())
                frame = pack(samples[0], output->stride(), capacity);
        }
    }
    // A block that could not be converted still moves the recording on, so the next one stays in time.
    rememberTail(*buffer);
    if (conversion) conversion->timeline.advance(frames);

    if (!frame) return;
    if (auto onFrame = options_->onFrame()) (*onFrame)(kest::Value(frame));
}

void CaptureTap::keepHistory(std::size_t frames) {
    State& state = *state_;
    if (state.history && frames <= state.historyFrames) return;
    auto format = av::AVAudioFormat::initWithCommonFormat(inputFormat_->commonFormat(), inputFormat_->sampleRate(), 1, false);
    if (!format || frames > av::AVAudioPCMBuffer::kMaximumBytes / 2 / format->bytesPerSample()) return;
    auto grown = av::AVAudioPCMBuffer::initWithPCMFormat(format, static_cast<av::AVAudioFrameCount>(2 * frames));
    if (!grown) return;
    // Silence until real audio arrives, as before the first frame of one conversion of everything.
    grown->setFrameLength(static_cast<av::AVAudioFrameCount>(frames));
    if (state.history) {
        const std::size_t bytes = format->bytesPerSample();
        const std::size_t kept = state.history->frameLength();
        const std::size_t moved = std::min(kept, frames);
        std::memcpy(grown->rawChannelData()[0] + (frames - moved) * bytes,
                    state.history->rawChannelData()[0] + (kept - moved) * bytes, moved * bytes);
    }
    state.history = std::move(grown);
    state.historyFrames = frames;
}

void CaptureTap::rememberTail(const av::AVAudioPCMBuffer& block) {
    State& state = *state_;
    const auto& format = *block.format();
    if (!state.history || format.commonFormat() != inputFormat_->commonFormat() || format.channelCount() == 0) return;
    av::AVAudioPCMBuffer& history = *state.history;
    const std::size_t bytes = inputFormat_->bytesPerSample();
    const std::size_t keep = state.historyFrames;
    const std::size_t incoming = std::min<std::size_t>(block.frameLength(), keep);
    std::byte* past = history.rawChannelData()[0];
    std::size_t end = history.frameLength();
    if (end + incoming > history.frameCapacity()) {
        // Full: the latest frames that stay move to the front, and the block's join them.
        const std::size_t stay = keep - incoming;
        std::memmove(past, past + (end - stay) * bytes, stay * bytes);
        end = stay;
    }
    // Channel 0 of the block's last frames; interleaved blocks hold it every stride samples.
    const std::size_t stride = block.stride();
    const std::byte* recent = block.rawChannelData()[0] + (block.frameLength() - incoming) * stride * bytes;
    if (stride == 1) {
        std::memcpy(past + end * bytes, recent, incoming * bytes);
    } else {
        for (std::size_t i = 0; i < incoming; ++i) std::memcpy(past + (end + i) * bytes, recent + i * stride * bytes, bytes);
    }
    history.setFrameLength(static_cast<av::AVAudioFrameCount>(end + incoming));
}

}  // namespace pell
