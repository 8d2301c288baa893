#pragma once

#include <cmath>
#include <cstdint>

namespace av {

// Steadies the capture times of a run's blocks. A device's timing jitters from read to read (a
// sound server's latency moves by a few milliseconds), while its audio was captured at an even
// pace: each raw time less the run's position gives when the run's first frame was captured, and
// that offset is followed slowly, so blocks stay spaced by their length while a clock drift is
// still taken up. A jump too large to be jitter (a burst, a gap) is taken at once, and a new
// device's timing afresh (reset), since its step from the old one's can be as small as jitter.
//
// Capture thread only.
class CaptureTimeSmoothing {
public:
    // The time of the frame at `position` (frames since the run began), from its raw estimate.
    std::int64_t steady(std::int64_t rawNs, std::uint64_t position, double rate) {
        if (!(rate > 0)) return rawNs;
        const double positionNs = static_cast<double>(position) * 1e9 / rate;
        const double offset = static_cast<double>(rawNs) - positionNs;
        // Audio cannot have been captured after it arrived: a raw time well before the steady
        // one (a burst of buffered audio) is taken at once; a later one only past a real gap.
        if (!started_ || offset < offset_ - kEarlierNs || offset > offset_ + kLaterNs) {
            offset_ = offset;
            started_ = true;
        } else {
            offset_ += (offset - offset_) / kFollow;
        }
        return static_cast<std::int64_t>(std::llround(offset_ + positionNs));
    }
    void reset() { started_ = false; }

private:
    static constexpr double kEarlierNs = 20e6;
    static constexpr double kLaterNs = 100e6;
    static constexpr double kFollow = 16;
    double offset_ = 0;
    bool started_ = false;
};

}  // namespace av
