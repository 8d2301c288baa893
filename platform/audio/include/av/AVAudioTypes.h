#pragma once

#include <cstdint>

namespace av {

using AVAudioFrameCount = std::uint32_t;
using AVAudioPacketCount = std::uint32_t;
using AVAudioChannelCount = std::uint32_t;
using AVAudioNodeBus = std::uint32_t;

enum AVAudioCommonFormat : unsigned {
    AVAudioOtherFormat = 0,
    AVAudioPCMFormatFloat32 = 1,
    AVAudioPCMFormatFloat64 = 2,
    AVAudioPCMFormatInt16 = 3,
    AVAudioPCMFormatInt32 = 4,
};

enum class AVAudioConverterInputStatus : int { HaveData = 0, NoDataNow = 1, EndOfStream = 2 };
enum class AVAudioConverterOutputStatus : int { HaveData = 0, InputRanDry = 1, EndOfStream = 2, Error = 3 };

// When a captured block began, in frames of the input since the engine started. Informational.
struct AVAudioTime {
    std::int64_t sampleTime = 0;
    double sampleRate = 0.0;
};

}  // namespace av
