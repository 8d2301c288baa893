#include "engine/CaptureTap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "av/AVAudioConverter.h"
#include "engine/RecorderState.h"

namespace pell {

CaptureTap::CaptureTap(av::AVAudioFormatRef inputFormat, av::AVAudioFormatRef outputFormat,
                       StartAudioRecordOptionsRef options)
    : inputFormat_(std::move(inputFormat)), outputFormat_(std::move(outputFormat)), options_(std::move(options)) {}

std::optional<av::AVAudioFrameCount> CaptureTap::capacityFor(double frameCount, double ratio) {
    const double product = frameCount * ratio;
    if (!std::isfinite(product) || product <= -1.0 || product >= 4294967296.0) return std::nullopt;
    return static_cast<av::AVAudioFrameCount>(product);
}

std::shared_ptr<kest::ByteArray> CaptureTap::pack(const std::int16_t* samples, std::size_t stride,
                                                  av::AVAudioFrameCount count) {
    auto bytes = std::make_shared<kest::ByteArray>();
    bytes->reserve(std::size_t{count} * 2);
    for (av::AVAudioFrameCount k = 0; k < count; ++k) {
        const std::int16_t s = samples[k * stride];
        bytes->push(s & 0xFF, (s >> 8) & 0xFF);
    }
    return bytes;
}

void CaptureTap::operator()(const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime&) {
    if (!buffer || !inputFormat_) return;
    const auto capacity = capacityFor(static_cast<double>(buffer->frameLength()),
                                      targetSampleRate() / inputFormat_->sampleRate());
    if (!capacity || !outputFormat_) return;

    auto output = av::AVAudioPCMBuffer::initWithPCMFormat(outputFormat_, *capacity);
    if (!output) return;
    output->setFrameLength(*capacity);
    auto converter = av::AVAudioConverter::initFromFormat(inputFormat_, outputFormat_);
    if (!converter) return;
    if (history_) converter->primeWithPrecedingInput(*history_);

    kest::NSErrorRef error;
    converter->convertToBuffer(*output, &error, [&buffer](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
        *status = av::AVAudioConverterInputStatus::HaveData;
        return buffer;
    });
    rememberTail(*buffer, converter->primingFrameCount());

    const std::int16_t* const* samples = output->int16ChannelData();
    if (!samples) return;
    auto frame = pack(samples[0], output->stride(), *capacity);
    if (auto onFrame = options_->onFrame()) (*onFrame)(kest::Value(frame));
}

void CaptureTap::rememberTail(const av::AVAudioPCMBuffer& block, av::AVAudioFrameCount frames) {
    if (frames == 0 || !(*block.format() == *inputFormat_)) return;
    if (!history_) {
        history_ = av::AVAudioPCMBuffer::initWithPCMFormat(inputFormat_, frames);
        if (!history_) return;
        history_->setFrameLength(frames);  // silence until real audio replaces it
    }
    const std::size_t frameBytes = std::size_t{inputFormat_->bytesPerSample()} * block.stride();
    const std::size_t keep = history_->frameLength();
    const std::size_t incoming = std::min<std::size_t>(block.frameLength(), keep);
    const std::size_t arrays = inputFormat_->isInterleaved() ? 1 : inputFormat_->channelCount();
    for (std::size_t c = 0; c < arrays; ++c) {
        std::byte* past = history_->rawChannelData()[c];
        const std::byte* recent = block.rawChannelData()[c] + (block.frameLength() - incoming) * frameBytes;
        std::memmove(past, past + incoming * frameBytes, (keep - incoming) * frameBytes);
        std::memcpy(past + (keep - incoming) * frameBytes, recent, incoming * frameBytes);
    }
}

}  // namespace pell
