#include "support/Signals.h"

namespace pelltest {

std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude, std::size_t offset) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * double(i + offset) / rate));
    return samples;
}

std::vector<std::int16_t> samplesOf(const kest::ByteArray& frame) {
    std::vector<std::int16_t> samples;
    const auto& b = frame.bytes();
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) samples.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
    return samples;
}

std::vector<std::int16_t> samplesOf(const kest::Value& frame) {
    const auto bytes = frame.as<kest::ByteArray>();
    return bytes ? samplesOf(*bytes) : std::vector<std::int16_t>();
}

}  // namespace pelltest
