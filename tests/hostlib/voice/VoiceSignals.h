#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Test signals for the voice stage, made in the test: noise, tones, a voiced speech-like sound,
// and the measures the tests assert on.
namespace pell::voice::testing {

using Samples = std::vector<std::int16_t>;

// Uniform white noise at the given RMS in dBFS, reproducible from the seed.
Samples whiteNoise(std::size_t count, double rmsDbfs, std::uint32_t seed = 1);
// A sine at peak amplitude `amplitude` (1 = full scale), sampled at `rate`.
Samples sine(std::size_t count, double rate, double hz, double amplitude);
// A speech-like sound: voiced syllables of changing vowels and pitch with short gaps between
// them; peaks at `peakDbfs`.
Samples voiced(std::size_t count, double rate, double peakDbfs);
// A band-limited multi-tone (300..3400 Hz, fixed phases) that can be sampled at any rate, for a
// playback reference and its echo at another rate.
Samples multiTone(std::size_t count, double rate, double amplitude, std::size_t offset = 0);
Samples silence(std::size_t count);

Samples mix(const Samples& a, const Samples& b);
Samples concat(std::initializer_list<Samples> parts);

// Mean power in dBFS of samples [from, to).
double powerDbfs(std::span<const std::int16_t> samples);
// Power in dBFS of the component at `hz`, by correlation with a sine and a cosine.
double tonePowerDbfs(std::span<const std::int16_t> samples, double rate, double hz);

}  // namespace pell::voice::testing
