/*
 * Turns 16-bit PCM blocks into peak and RMS levels and draws them as a status line. Both measure()
 * and add() reduce a block to a peak, a sum of squares and a count; add() merges these into totals
 * under the mutex, and take() converts and clears them in one locked step, so no block is lost or
 * counted twice.
 */
#include "LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellrec {

namespace {

constexpr double kFullScale = 32768.0;
constexpr double kBarFloorDbfs = -60.0;
constexpr int kBarWidth = 30;

struct Sums {
    double peak = 0;
    double sumSquares = 0;
    std::uint64_t count = 0;
};

Sums sumsOf(const std::uint8_t* bytes, std::size_t size) {
    Sums s;
    // An odd last byte is left out, as half a sample has no value.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        // The cast to 16 signed bits restores the sign: bytes 00 80 form 0x8000, which becomes
        // -32768.
        const double x = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        s.peak = std::max(s.peak, std::abs(x));
        s.sumSquares += x * x;
        ++s.count;
    }
    return s;
}

double dbfs(double amplitude) { return amplitude > 0 ? 20.0 * std::log10(amplitude / kFullScale) : -INFINITY; }

Levels levelsOf(double peak, double sumSquares, std::uint64_t count) {
    if (count == 0) return {};
    return {dbfs(peak), dbfs(std::sqrt(sumSquares / static_cast<double>(count)))};
}

std::string figure(double db) {
    char text[16];
    if (std::isinf(db)) return " -inf";
    std::snprintf(text, sizeof text, "%5.1f", db);
    return text;
}

}  // namespace

Levels LevelMeter::measure(const std::uint8_t* bytes, std::size_t size) {
    const Sums s = sumsOf(bytes, size);
    return levelsOf(s.peak, s.sumSquares, s.count);
}

void LevelMeter::add(const std::uint8_t* bytes, std::size_t size) {
    const Sums s = sumsOf(bytes, size);
    // The block is summed before locking, so the lock covers only the merge.
    pell::MutexLock lock(mutex_);
    peak_ = std::max(peak_, s.peak);
    sumSquares_ += s.sumSquares;
    count_ += s.count;
}

std::optional<Levels> LevelMeter::take() {
    pell::MutexLock lock(mutex_);
    if (count_ == 0) return std::nullopt;
    const Levels levels = levelsOf(peak_, sumSquares_, count_);
    peak_ = sumSquares_ = 0;
    count_ = 0;
    return levels;
}

std::string meterLine(double seconds, const Levels& levels, std::uint64_t frames) {
    // A peak of -15 dBFS gives 1 - 15/60 = 0.75, and 0.75 x 30 = 22.5 rounds to 23 marks.
    const double fill = std::isinf(levels.peakDbfs) ? 0.0 : std::clamp(1.0 - levels.peakDbfs / kBarFloorDbfs, 0.0, 1.0);
    const int filled = static_cast<int>(std::lround(fill * kBarWidth));
    const auto whole = static_cast<long long>(seconds);
    char head[48];
    // Tenths are cut, not rounded: 75.96 s shows as 01:15.9, never as a tenth of 10.
    std::snprintf(head, sizeof head, "%02lld:%02lld.%d ", whole / 60, whole % 60, static_cast<int>((seconds - static_cast<double>(whole)) * 10));
    return std::string(head) + "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] peak " + figure(levels.peakDbfs) +
           " dBFS  rms " + figure(levels.rmsDbfs) + " dBFS  frames " + std::to_string(frames);
}

}  // namespace pellrec
