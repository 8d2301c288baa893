#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "av/AVAudioFormat.h"

namespace av {

class AVAudioPCMBuffer;
using AVAudioPCMBufferRef = std::shared_ptr<AVAudioPCMBuffer>;

// A buffer of PCM frames in one format, zero-filled when made. Non-interleaved formats have one
// sample array per channel; interleaved formats one array with channelCount samples per frame.
class AVAudioPCMBuffer {
public:
    // Buffers larger than this (all channels together) are refused rather than attempted.
    static constexpr std::size_t kMaximumBytes = std::size_t{1} << 30;

    // Nothing when the format is absent or the capacity needs more than kMaximumBytes.
    static AVAudioPCMBufferRef initWithPCMFormat(const AVAudioFormatRef& format, AVAudioFrameCount frameCapacity);

    const AVAudioFormatRef& format() const { return format_; }
    AVAudioFrameCount frameCapacity() const { return frameCapacity_; }
    AVAudioFrameCount frameLength() const { return frameLength_; }
    // Values above the capacity are clamped to it.
    void setFrameLength(AVAudioFrameCount length) { frameLength_ = length < frameCapacity_ ? length : frameCapacity_; }

    // The channel arrays when the buffer holds samples of that type, else nothing.
    float* const* floatChannelData() const { return typed<float>(AVAudioPCMFormatFloat32); }
    std::int16_t* const* int16ChannelData() const { return typed<std::int16_t>(AVAudioPCMFormatInt16); }
    std::int32_t* const* int32ChannelData() const { return typed<std::int32_t>(AVAudioPCMFormatInt32); }
    // The channel arrays as raw bytes, whatever the sample type.
    std::byte* const* rawChannelData() const { return reinterpret_cast<std::byte* const*>(channels_.data()); }
    // Samples between one frame and the next within a channel array.
    std::size_t stride() const { return format_->isInterleaved() ? format_->channelCount() : 1; }

    AVAudioPCMBuffer(AVAudioFormatRef format, AVAudioFrameCount capacity);

private:
    template <class T>
    T* const* typed(AVAudioCommonFormat wanted) const {
        return format_->commonFormat() == wanted ? reinterpret_cast<T* const*>(channels_.data()) : nullptr;
    }

    AVAudioFormatRef format_;
    AVAudioFrameCount frameCapacity_;
    AVAudioFrameCount frameLength_ = 0;
    std::unique_ptr<std::byte[]> storage_;
    std::vector<void*> channels_;
};

}  // namespace av
