/*
 * Moves audio one channel at a time between AVAudioPCMBuffer memory and packed floats, for
 * Float32, Int16 and Int32 samples. channelOf reduces a buffer and channel index to a view, and
 * the read, write, silence and copy functions work from views alone, so interleaved and separate
 * channels share their code. A view points into the buffer's own memory, so the buffer has to
 * outlive it.
 */
#include "resample/Samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace av::resample {
namespace {

constexpr float kInt16Scale = 1.0f / 32768.0f;
constexpr float kInt32Scale = 1.0f / 2147483648.0f;

std::int32_t floatToInt32(float x) {
    // NaN would pass through the clamp, and casting it to an integer is undefined, so it becomes 0
    // here.
    if (!(x == x)) return 0;
    // Done in double because float cannot hold 2147483647. An input of 1.0 scales to 2147483648
    // and is clamped to 2147483647.
    const double v = std::clamp(double(x) * 2147483648.0, -2147483648.0, 2147483647.0);
    return static_cast<std::int32_t>(std::nearbyint(v));
}

std::int16_t int32ToInt16(std::int32_t x) {
    // Adding half of 65536 before the shift rounds to nearest. The sum is 64-bit because
    // 0x7FFFFFFF + 0x8000 would overflow 32 bits; it shifts down to 32768, which the min below
    // brings to 32767.
    const std::int64_t r = (std::int64_t{x} + 0x8000) >> 16;
    return static_cast<std::int16_t>(std::min<std::int64_t>(r, 32767));
}

template <class T>
T* at(const ChannelView& c, std::size_t frame) {
    return static_cast<T*>(c.data) + frame * c.stride;
}

template <class T, class F>
void readAs(const ChannelView& c, std::size_t from, std::size_t count, float* out, F convert) {
    const T* p = at<T>(c, from);
    if (c.stride == 1)
        for (std::size_t i = 0; i < count; ++i) out[i] = convert(p[i]);
    else
        for (std::size_t i = 0; i < count; ++i) out[i] = convert(p[i * c.stride]);
}

}  // namespace

bool isConvertibleType(AVAudioCommonFormat type) {
    return type == AVAudioPCMFormatFloat32 || type == AVAudioPCMFormatInt16 || type == AVAudioPCMFormatInt32;
}

// An unsupported type, a channel out of range or missing sample arrays gives back the view before
// any field is set. The frame count is the buffer's frameLength at the time of the call, so a
// later change to it does not reach the view.
ChannelView channelOf(const AVAudioPCMBuffer& buffer, AVAudioChannelCount channel) {
    ChannelView v;
    const AVAudioFormat& f = *buffer.format();
    if (!isConvertibleType(f.commonFormat()) || channel >= f.channelCount()) return v;
    void* const* arrays = nullptr;
    switch (f.commonFormat()) {
        case AVAudioPCMFormatFloat32: arrays = reinterpret_cast<void* const*>(buffer.floatChannelData()); break;
        case AVAudioPCMFormatInt16: arrays = reinterpret_cast<void* const*>(buffer.int16ChannelData()); break;
        case AVAudioPCMFormatInt32: arrays = reinterpret_cast<void* const*>(buffer.int32ChannelData()); break;
        default: return v;
    }
    if (!arrays) return v;
    v.type = f.commonFormat();
    v.stride = buffer.stride();
    v.frames = buffer.frameLength();
    const std::size_t sample = f.bytesPerSample();
    // Interleaved channels share arrays[0] and start one sample apart: channel 1 of Int16 stereo
    // begins 2 bytes in, and the stride then steps over the other channel.
    v.data = f.isInterleaved() ? static_cast<std::byte*>(arrays[0]) + channel * sample : arrays[channel];
    return v;
}

void readFloat(const ChannelView& c, std::int64_t from, std::size_t count, float* out) {
    // Silence before frame 0 and from the frame length on; all of it where the span reaches no
    // frame (it may lie wholly before frame 0, further back than count).
    const std::int64_t end = from + static_cast<std::int64_t>(count);
    // Clips the span to the frames that exist. With from -2, count 8 and 4 frames, lo is 0 and hi
    // is 4: out[0] and out[1] are silence, four samples follow, and out[6] and out[7] are silence.
    const std::int64_t lo = std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(c.frames));
    const std::int64_t hi = std::clamp<std::int64_t>(end, 0, static_cast<std::int64_t>(c.frames));
    if (hi <= lo) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    std::fill(out, out + (lo - from), 0.0f);
    std::fill(out + (hi - from), out + count, 0.0f);
    float* dst = out + (lo - from);
    const auto n = static_cast<std::size_t>(hi - lo);
    const auto first = static_cast<std::size_t>(lo);
    if (n == 0) return;
    switch (c.type) {
        case AVAudioPCMFormatFloat32:
            if (c.stride == 1) std::memcpy(dst, at<float>(c, first), n * sizeof(float));
            else readAs<float>(c, first, n, dst, [](float x) { return x; });
            break;
        case AVAudioPCMFormatInt16:
            readAs<std::int16_t>(c, first, n, dst, [](std::int16_t x) { return float(x) * kInt16Scale; });
            break;
        case AVAudioPCMFormatInt32:
            readAs<std::int32_t>(c, first, n, dst, [](std::int32_t x) { return float(x) * kInt32Scale; });
            break;
        default: std::fill(dst, dst + n, 0.0f);
    }
}

// Nothing here checks frame + count against c.frames, so the caller must make sure the span fits.
// Float32 output is stored unclamped, while Int32 saturates through floatToInt32.
void writeFloat(const Kernels& kernels, const ChannelView& c, std::size_t frame, const float* in, std::size_t count) {
    switch (c.type) {
        case AVAudioPCMFormatInt16:
            // The kernel writes its results side by side, so it can serve only a stride of 1;
            // other strides convert sample by sample.
            if (c.stride == 1) {
                kernels.toInt16(in, count, at<std::int16_t>(c, frame));
            } else {
                std::int16_t* p = at<std::int16_t>(c, frame);
                for (std::size_t i = 0; i < count; ++i) p[i * c.stride] = floatToInt16(in[i]);
            }
            break;
        case AVAudioPCMFormatFloat32: {
            float* p = at<float>(c, frame);
            if (c.stride == 1) std::memcpy(p, in, count * sizeof(float));
            else for (std::size_t i = 0; i < count; ++i) p[i * c.stride] = in[i];
            break;
        }
        case AVAudioPCMFormatInt32: {
            std::int32_t* p = at<std::int32_t>(c, frame);
            for (std::size_t i = 0; i < count; ++i) p[i * c.stride] = floatToInt32(in[i]);
            break;
        }
        default: break;
    }
}

void writeSilence(const ChannelView& c, std::size_t from, std::size_t to) {
    // The range is half open, and an empty or reversed one must stop here because to - from is
    // unsigned and would wrap to a huge size.
    if (from >= to || !c.data) return;
    const std::size_t bytes = c.type == AVAudioPCMFormatInt16 ? 2 : 4;
    auto* base = static_cast<std::byte*>(c.data);
    if (c.stride == 1) {
        std::memset(base + from * bytes, 0, (to - from) * bytes);
    } else {
        // Clears one sample per frame, leaving the other channels of an interleaved buffer
        // untouched. Zero bytes mean 0 in all three sample types.
        for (std::size_t i = from; i < to; ++i) std::memset(base + i * c.stride * bytes, 0, bytes);
    }
}

// Copies from frame 0 of both views. The integer pairs read count frames without looking at
// from.frames, whereas the float route gets silence past the end from readFloat.
void copyConverted(const Kernels& kernels, const ChannelView& from, const ChannelView& to, std::size_t count) {
    if (from.type == AVAudioPCMFormatInt16 && to.type == AVAudioPCMFormatInt16) {
        for (std::size_t i = 0; i < count; ++i) *at<std::int16_t>(to, i) = *at<std::int16_t>(from, i);
    } else if (from.type == AVAudioPCMFormatInt32 && to.type == AVAudioPCMFormatInt16) {
        for (std::size_t i = 0; i < count; ++i) *at<std::int16_t>(to, i) = int32ToInt16(*at<std::int32_t>(from, i));
    } else if (from.type == AVAudioPCMFormatInt16 && to.type == AVAudioPCMFormatInt32) {
        // Shifting as unsigned keeps negative samples well defined: -1 becomes 0xFFFF, then
        // 0xFFFF0000, which is -65536. int32ToInt16 turns such values back into the same Int16.
        for (std::size_t i = 0; i < count; ++i)
            *at<std::int32_t>(to, i) = static_cast<std::int32_t>(std::uint32_t(std::uint16_t(*at<std::int16_t>(from, i))) << 16);
    } else if (from.type == AVAudioPCMFormatInt32 && to.type == AVAudioPCMFormatInt32) {
        // Copied directly because a float holds only 24 significant bits: 16777217 would come back
        // as 16777216.
        for (std::size_t i = 0; i < count; ++i) *at<std::int32_t>(to, i) = *at<std::int32_t>(from, i);
    } else {
        // Through float: every other pair involves a float side already.
        float chunk[1024];
        // The fixed chunk bounds stack use whatever the count: 2500 frames go as 1024, 1024 and
        // 452.
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min<std::size_t>(count - done, 1024);
            readFloat(from, static_cast<std::int64_t>(done), n, chunk);
            writeFloat(kernels, to, done, chunk, n);
            done += n;
        }
    }
}

}  // namespace av::resample
