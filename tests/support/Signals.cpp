/*
 * Makes sine blocks, unpacks 16-bit frames into samples, and transforms complex data into its
 * spectrum in place.
 */
#include "support/Signals.h"

namespace pelltest {

std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude, std::size_t offset) {
    std::vector<float> samples(frames);
    // Phase follows i + offset, so a block whose offset is the previous block's end continues the
    // wave without a jump.
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * double(i + offset) / rate));
    return samples;
}

std::vector<std::int16_t> samplesOf(const kest::ByteArray& frame) {
    std::vector<std::int16_t> samples;
    const auto& b = frame.bytes();
    // Bytes FF FF combine to 65535, which the cast turns into -1.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) samples.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
    return samples;
}

std::vector<std::int16_t> samplesOf(const kest::Value& frame) {
    const auto bytes = frame.as<kest::ByteArray>();
    return bytes ? samplesOf(*bytes) : std::vector<std::int16_t>();
}

void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    // Bit-reversal order: j counts with its bits mirrored, so for n = 8, i = 1 pairs with j = 4.
    // Testing i < j swaps each pair once, not back again.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Merges transforms of half the length, so 8 points take passes of 2, 4 and 8. The result is
    // unscaled.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> v = 1.0;
            for (std::size_t k = 0; k < len / 2; ++k, v *= w) {
                const auto x = a[i + k], y = a[i + k + len / 2] * v;
                a[i + k] = x + y;
                a[i + k + len / 2] = x - y;
            }
        }
    }
}

}  // namespace pelltest
