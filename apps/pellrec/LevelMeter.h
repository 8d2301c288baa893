#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pell/ThreadSafety.h"

// Peak and RMS levels of s16le PCM in dBFS (relative to a full-scale square wave, so a
// full-scale sine has an RMS of -3 dBFS). The writer thread adds blocks; the display takes the
// levels of everything added since it last looked.
namespace pellrec {

struct Levels {
    double peakDbfs = -INFINITY;
    double rmsDbfs = -INFINITY;
};

class LevelMeter {
public:
    static Levels measure(const std::uint8_t* bytes, std::size_t size);

    void add(const std::uint8_t* bytes, std::size_t size);
    // The levels since the previous take; nothing when no samples came in meanwhile.
    std::optional<Levels> take();

private:
    pell::Mutex mutex_;
    double peak_ PELL_GUARDED_BY(mutex_) = 0;
    double sumSquares_ PELL_GUARDED_BY(mutex_) = 0;
    std::uint64_t count_ PELL_GUARDED_BY(mutex_) = 0;
};

// One status line: elapsed time, a bar for the peak, peak and RMS figures, the frame count.
std::string meterLine(double seconds, const Levels& levels, std::uint64_t frames);

}  // namespace pellrec
