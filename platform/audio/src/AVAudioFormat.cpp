/*
 * Describes how PCM samples are laid out. The factory returns null for a sample type, channel
 * count or rate it cannot accept, and bytesPerSample gives the size that buffers are computed
 * from.
 */
#include "av/AVAudioFormat.h"

#include <cmath>

namespace av {

AVAudioFormatRef AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                     AVAudioChannelCount channels, bool interleaved) {
    const bool knownType = format == AVAudioPCMFormatFloat32 || format == AVAudioPCMFormatFloat64 ||
                           format == AVAudioPCMFormatInt16 || format == AVAudioPCMFormatInt32;
    if (!knownType || channels == 0 || channels > kMaximumChannelCount) return nullptr;
    // NaN would pass the comparison with zero, so isfinite has to catch it.
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return nullptr;
    return std::make_shared<const AVAudioFormat>(format, sampleRate, channels, interleaved);
}

unsigned AVAudioFormat::bytesPerSample() const {
    switch (commonFormat_) {
        case AVAudioPCMFormatInt16: return 2;
        case AVAudioPCMFormatFloat32:
        case AVAudioPCMFormatInt32: return 4;
        case AVAudioPCMFormatFloat64: return 8;
        // AVAudioPCMBuffer takes zero as a sign to refuse the format.
        default: return 0;
    }
}

}  // namespace av
