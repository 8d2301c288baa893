/*
 * Allocates the samples of all channels in one piece and sets up the channel pointers into it. The
 * factory checks the format and size first, since the constructor uses the format without a null
 * check.
 */
#include "av/AVAudioPCMBuffer.h"

#include <new>

namespace av {

AVAudioPCMBufferRef AVAudioPCMBuffer::initWithPCMFormat(const AVAudioFormatRef& format, AVAudioFrameCount frameCapacity) {
    if (!format || format->bytesPerSample() == 0) return nullptr;
    const std::size_t bytes = std::size_t{frameCapacity} * format->channelCount() * format->bytesPerSample();
    if (bytes > kMaximumBytes) return nullptr;
    try {
        return std::make_shared<AVAudioPCMBuffer>(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AVAudioPCMBuffer::AVAudioPCMBuffer(AVAudioFormatRef format, AVAudioFrameCount capacity)
    : format_(std::move(format)), frameCapacity_(capacity) {
    const std::size_t sampleBytes = format_->bytesPerSample();
    const std::size_t channels = format_->channelCount();
    // At least one byte, so every channel pointer is valid even for an empty buffer.
    const std::size_t bytes = std::size_t{capacity} * channels * sampleBytes;
    // The trailing parentheses zero the storage, so frames not yet written read as silence.
    storage_.reset(new std::byte[bytes ? bytes : 1]());
    if (format_->isInterleaved()) {
        // One pointer serves all interleaved channels.
        channels_.push_back(storage_.get());
    } else {
        // With 480 frames of 4 bytes, channel 1 starts at byte 1920.
        for (std::size_t c = 0; c < channels; ++c)
            channels_.push_back(storage_.get() + c * std::size_t{capacity} * sampleBytes);
    }
}

}  // namespace av
