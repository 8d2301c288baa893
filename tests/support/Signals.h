#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kest/Collections.h"

namespace pelltest {

// amplitude * sin(2 pi frequency n / rate) for n = offset .. offset + frames - 1.
std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude = 0.5, std::size_t offset = 0);

// The 16-bit little-endian samples of a packed frame; a trailing odd byte is ignored.
std::vector<std::int16_t> samplesOf(const kest::ByteArray& frame);
// The same of a frame as a script handle receives it; nothing if it carries no bytes.
std::vector<std::int16_t> samplesOf(const kest::Value& frame);

// Frequency from the positive-going zero crossings of x[from, to), interpolated between samples.
// In the samples' own type, so a float capture is measured as it was delivered.
template <typename Sample>
double zeroCrossingFrequency(const std::vector<Sample>& x, double rate, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

// The median of zeroCrossingFrequency over consecutive windows of x from from on. A sound
// server's graph that misses a deadline on a loaded machine drops a few milliseconds: that spoils
// the window it falls in, not the measure.
template <typename Sample>
double medianWindowFrequency(const std::vector<Sample>& x, double rate, std::size_t from, std::size_t window) {
    std::vector<double> found;
    for (std::size_t at = from; at + window <= x.size(); at += window) found.push_back(zeroCrossingFrequency(x, rate, at, at + window));
    if (found.empty()) return zeroCrossingFrequency(x, rate, from);
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(found.size() / 2), found.end());
    return found[found.size() / 2];
}

// In-place radix-2 FFT; a.size() must be a power of two.
void fft(std::vector<std::complex<double>>& a);

// RMS level of x[from, to) relative to full scale 1.0.
template <typename Sample>
double rmsDbfs(const std::vector<Sample>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double{x[i]} * x[i];
    return 10 * std::log10(sum / static_cast<double>(to - from));
}

}  // namespace pelltest
