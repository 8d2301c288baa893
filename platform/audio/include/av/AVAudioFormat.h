#pragma once

#include <memory>

#include "av/AVAudioTypes.h"

namespace av {

class AVAudioFormat;
using AVAudioFormatRef = std::shared_ptr<const AVAudioFormat>;

// An uncompressed PCM format: sample type, rate, channel count and layout. Immutable.
class AVAudioFormat {
public:
    static constexpr AVAudioChannelCount kMaximumChannelCount = 64;

    // Nothing for a format the platform cannot describe: an unknown sample type, no channels or
    // more than kMaximumChannelCount, or a rate that is not positive and finite.
    static AVAudioFormatRef initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                 AVAudioChannelCount channels, bool interleaved);

    AVAudioCommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    AVAudioChannelCount channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    // Bytes of one sample of one channel.
    unsigned bytesPerSample() const;

    bool operator==(const AVAudioFormat& other) const = default;

    AVAudioFormat(AVAudioCommonFormat format, double sampleRate, AVAudioChannelCount channels, bool interleaved)
        : commonFormat_(format), sampleRate_(sampleRate), channelCount_(channels), interleaved_(interleaved) {}

private:
    AVAudioCommonFormat commonFormat_;
    double sampleRate_;
    AVAudioChannelCount channelCount_;
    bool interleaved_;
};

}  // namespace av
