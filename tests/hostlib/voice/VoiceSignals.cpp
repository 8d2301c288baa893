/*
 * Builds the signals and measures that the voice tests rely on. Generators compute in floating
 * point and round to 16 bits at the end, and nothing depends on a clock or a random device, so a
 * run can be repeated exactly. The two power measures share one scale, which lets a tone's level
 * be compared with that of a whole signal.
 */
#include "VoiceSignals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pell::voice::testing {

namespace {
// Clamping comes before rounding, so a value out of range saturates instead of wrapping to the
// other sign.
std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }
double fromDb(double db) { return std::pow(10.0, db / 20.0); }
}  // namespace

// The generator relies on unsigned arithmetic wrapping at 32 bits. Above about -4.8 dBFS the peaks
// pass full scale and are clipped, so the RMS falls short of the request.
Samples whiteNoise(std::size_t count, double rmsDbfs, std::uint32_t seed) {
    Samples out(count);
    std::uint32_t state = seed * 2654435761u + 1;
    // Uniform on [-a, a] has RMS a / sqrt(3).
    const double a = fromDb(rmsDbfs) * std::sqrt(3.0) * 32768.0;
    for (auto& s : out) {
        state = state * 1664525u + 1013904223u;
        s = clamp16(a * (static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0));
    }
    return out;
}

Samples sine(std::size_t count, double rate, double hz, double amplitude) {
    Samples out(count);
    for (std::size_t n = 0; n < count; ++n) out[n] = clamp16(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * n / rate));
    return out;
}

Samples voiced(std::size_t count, double rate, double peakDbfs) {
    // Syllables of 180 to 260 ms with 50 ms between them, cycling through /a/, /i/ and /u/, each
    // a falling glottal pulse train through its three formant resonators, faded in and out.
    struct Vowel {
        double formants[3];
        double bandwidths[3];
    };
    static constexpr Vowel kVowels[] = {{{730, 1090, 2440}, {90, 110, 170}},
                                        {{270, 2290, 3010}, {60, 100, 120}},
                                        {{300, 870, 2240}, {60, 90, 120}}};
    const auto gap = static_cast<std::size_t>(0.05 * rate);
    std::vector<double> x(count, 0.0);
    std::size_t at = 0;
    for (int k = 0; at < count; ++k) {
        // Lengths cycle through 180, 220 and 260 ms, and the last syllable is cut to fit the
        // count.
        const std::size_t length = std::min(static_cast<std::size_t>((0.18 + 0.04 * (k % 3)) * rate), count - at);
        std::vector<double> syllable(length, 0.0);
        const double pitch = 125.0 + 25.0 * std::sin(0.9 * k);
        // The step between pulses grows as the pitch falls by up to 15 percent: at 16 kHz and 125
        // Hz, from 128 samples to about 150.
        for (double t = 0; t < length; t += rate / (pitch * (1.0 - 0.15 * t / length))) syllable[static_cast<std::size_t>(t)] = 1.0;
        const Vowel& vowel = kVowels[k % 3];
        // The resonators run in series, each filtering the previous one's output in place. Since r
        // is below 1, the ringing dies away.
        for (int f = 0; f < 3; ++f) {
            const double r = std::exp(-std::numbers::pi * vowel.bandwidths[f] / rate);
            const double c = 2 * r * std::cos(2 * std::numbers::pi * vowel.formants[f] / rate);
            double y1 = 0, y2 = 0;
            for (double& v : syllable) {
                const double y = v + c * y1 - r * r * y2;
                y2 = y1;
                y1 = y;
                v = y;
            }
        }
        for (std::size_t n = 0; n < length; ++n) x[at + n] = syllable[n] * std::sqrt(std::sin(std::numbers::pi * n / length));
        at += length + gap;
    }
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    Samples out(count);
    // One scale for the whole signal keeps the syllables' relative levels. An empty or silent
    // signal has no peak and must not be divided by it.
    const double scale = peak > 0 ? fromDb(peakDbfs) * 32767.0 / peak : 0.0;
    for (std::size_t n = 0; n < count; ++n) out[n] = clamp16(x[n] * scale);
    return out;
}

// Phase depends only on the time (n + offset) / rate, so consecutive calls join without a jump and
// different rates sample the same sound.
Samples multiTone(std::size_t count, double rate, double amplitude, std::size_t offset) {
    constexpr int kTones = 24;
    Samples out(count);
    for (std::size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n + offset) / rate;
        double v = 0;
        for (int k = 0; k < kTones; ++k) {
            // The quadratic term makes the spacing uneven, so the sum does not repeat after a few
            // milliseconds. The top tone is near 3554 Hz, still below half of an 8 kHz rate.
            const double hz = 300.0 + k * (3100.0 / (kTones - 1)) + 7.0 * k * k / kTones;
            v += std::sin(2 * std::numbers::pi * hz * t + 1.3 * k * k);
        }
        // Dividing by sqrt(12), the RMS of 24 unit sines, and then by 3 puts the RMS at a third of
        // `amplitude`: 0.4 gives about -17.5 dBFS.
        out[n] = clamp16(amplitude * 32767.0 * v / std::sqrt(kTones / 2.0) / 3.0);
    }
    return out;
}

Samples silence(std::size_t count) { return Samples(count, 0); }

// The shorter signal counts as silence past its end, and loud sums saturate: 30000 + 10000 gives
// 32767.
Samples mix(const Samples& a, const Samples& b) {
    Samples out(std::max(a.size(), b.size()));
    for (std::size_t n = 0; n < out.size(); ++n)
        out[n] = clamp16((n < a.size() ? a[n] : 0) + (n < b.size() ? double(b[n]) : 0.0));
    return out;
}

Samples concat(std::initializer_list<Samples> parts) {
    Samples out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

double powerDbfs(std::span<const std::int16_t> samples) {
    double sum = 0;
    for (auto s : samples) sum += double(s) * s;
    const double mean = samples.empty() ? 0.0 : sum / samples.size() / (32768.0 * 32768.0);
    // The small term keeps the logarithm finite; silence or an empty span reads -200 dB.
    return 10 * std::log10(mean + 1e-20);
}

// Other tones cancel out when the span holds whole periods of them, as one second does for 50 and
// 1000 Hz. A sine of amplitude 0.1 reads about -23 dBFS.
double tonePowerDbfs(std::span<const std::int16_t> samples, double rate, double hz) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double w = 2 * std::numbers::pi * hz * n / rate;
        re += samples[n] * std::cos(w);
        im += samples[n] * std::sin(w);
    }
    // A sine of amplitude A gives |re + i im| = A N / 2 and has power A^2 / 2.
    const double amplitude = 2 * std::hypot(re, im) / std::max<std::size_t>(samples.size(), 1) / 32768.0;
    return 10 * std::log10(amplitude * amplitude / 2 + 1e-20);
}

}  // namespace pell::voice::testing
