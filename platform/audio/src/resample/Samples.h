#pragma once

#include <cstddef>
#include <cstdint>

#include "av/AVAudioPCMBuffer.h"
#include "resample/Kernels.h"

namespace av::resample {

// One channel of a buffer, whatever its sample type and layout.
struct ChannelView {
    AVAudioCommonFormat type = AVAudioOtherFormat;
    void* data = nullptr;
    std::size_t stride = 1;       // samples from one frame to the next
    std::size_t frames = 0;       // readable frames (the frame length)
};

bool isConvertibleType(AVAudioCommonFormat type);
// Nothing (type AVAudioOtherFormat) when the buffer has no samples of a convertible type.
ChannelView channelOf(const AVAudioPCMBuffer& buffer, AVAudioChannelCount channel);

// Frames [from, from + count) of `channel` as float (full scale +-1); frames outside
// [0, frames) read as silence.
void readFloat(const ChannelView& channel, std::int64_t from, std::size_t count, float* out);
// Writes count float samples at frame `at` of `channel`, in its sample type.
void writeFloat(const Kernels& kernels, const ChannelView& channel, std::size_t at, const float* in, std::size_t count);
// Zeroes frames [from, to) of `channel`.
void writeSilence(const ChannelView& channel, std::size_t from, std::size_t to);
// Frames [0, count) from one channel to another with no rate change: integers stay exact where
// the target can hold them, 32-bit to 16-bit rounds to nearest and saturates.
void copyConverted(const Kernels& kernels, const ChannelView& from, const ChannelView& to, std::size_t count);

}  // namespace av::resample
