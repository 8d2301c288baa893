/*
 * Builds the buffers that the resampling tests feed to the converter, and runs single conversions
 * on them. Signals come from a function of channel and frame index, and slices are copied out by
 * the same route. A conversion makes its own converter, primes it if asked, and hands back the
 * output with the status and the number of times input was pulled. No converter state passes from
 * one call to the next.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "av/AVAudioConverter.h"

namespace resample_test {

inline av::AVAudioFormatRef format(av::AVAudioCommonFormat type, double rate, unsigned channels = 1, bool interleaved = false) {
    return av::AVAudioFormat::initWithCommonFormat(type, rate, channels, interleaved);
}

inline av::AVAudioFormatRef floatFormat(double rate, unsigned channels = 1) { return format(av::AVAudioPCMFormatFloat32, rate, channels); }
inline av::AVAudioFormatRef int16Format(double rate, unsigned channels = 1) { return format(av::AVAudioPCMFormatInt16, rate, channels); }

// A planar float buffer of `frames` frames, channel c frame i = f(c, i).
inline av::AVAudioPCMBufferRef floatBuffer(double rate, unsigned channels, std::size_t frames,
                                           const std::function<float(unsigned, std::size_t)>& f) {
    auto b = av::AVAudioPCMBuffer::initWithPCMFormat(floatFormat(rate, channels), static_cast<av::AVAudioFrameCount>(frames));
    b->setFrameLength(static_cast<av::AVAudioFrameCount>(frames));
    for (unsigned c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i) b->floatChannelData()[c][i] = f(c, i);
    return b;
}

// Frames [from, from + count) of a planar buffer as a new buffer.
inline av::AVAudioPCMBufferRef slice(const av::AVAudioPCMBuffer& b, std::size_t from, std::size_t count) {
    const unsigned channels = b.format()->channelCount();
    // Needs from + count to stay within the frames of b. A count of 0 gives an empty buffer, such
    // as the history of a stream's first block.
    return floatBuffer(b.format()->sampleRate(), channels, count,
                       [&](unsigned c, std::size_t i) { return b.floatChannelData()[c][from + i]; });
}

struct Converted {
    av::AVAudioPCMBufferRef out;
    av::AVAudioConverterOutputStatus status;
    int inputCalls = 0;
};

// One conversion as the capture tap makes it: a fresh converter, optionally primed, the input
// block returning `input` on every call.
inline Converted convertOnce(const av::AVAudioPCMBufferRef& input, const av::AVAudioFormatRef& to, std::size_t capacity,
                             const av::AVAudioPCMBuffer* preceding = nullptr) {
    auto converter = av::AVAudioConverter::initFromFormat(input->format(), to);
    Converted r;
    r.out = av::AVAudioPCMBuffer::initWithPCMFormat(to, static_cast<av::AVAudioFrameCount>(capacity));
    // Starts at the full capacity; callers compare the length afterwards with the frames they
    // expect to have been produced.
    r.out->setFrameLength(static_cast<av::AVAudioFrameCount>(capacity));
    if (preceding) converter->primeWithPrecedingInput(*preceding);
    r.status = converter->convertToBuffer(*r.out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
        // Since the same buffer is offered as HaveData each time, a second pull would feed the
        // block in twice; the count lets a test see that.
        ++r.inputCalls;
        *s = av::AVAudioConverterInputStatus::HaveData;
        return input;
    });
    return r;
}

inline double sine(double amplitude, double hz, double t) { return amplitude * std::sin(2.0 * M_PI * hz * t); }

}  // namespace resample_test
