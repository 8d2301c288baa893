#pragma once

#include <cstdint>
#include <optional>

namespace av {

// The running input and output positions of one recording converted from one rate to another,
// exact in whole frames however the recording is cut into blocks. A block's capacity is the
// number of output frames its input completes: the floor of the total input so far times the
// ratio, less the frames delivered before it. Summed over the blocks that is the floor of the
// whole recording times the ratio, the length of one conversion of the whole recording.
//
// The positions are kept modulo whole cycles of the reduced ratio (outRate and inRate over their
// greatest common divisor), which changes no phase and keeps them small for any length.
class ConversionTimeline {
public:
    // Nothing unless both rates are positive and finite.
    static std::optional<ConversionTimeline> forRates(double inRate, double outRate);

    double inputRate() const { return inRate_; }
    double outputRate() const { return outRate_; }

    // Where the next block begins: its first input frame and its first output frame.
    std::uint64_t inputFrame() const { return inputFrame_; }
    std::uint64_t outputFrame() const { return outputFrame_; }

    // The output frames a next block of `frames` input frames completes.
    std::uint64_t capacityOf(std::uint64_t frames) const;
    // Moves past a block of `frames` input frames and the capacityOf(frames) outputs it gave.
    void advance(std::uint64_t frames);

private:
    ConversionTimeline(double inRate, double outRate, std::uint64_t up, std::uint64_t down);

    double inRate_, outRate_;
    std::uint64_t up_, down_;  // outRate / inRate == up / down, reduced
    std::uint64_t inputFrame_ = 0;
    std::uint64_t outputFrame_ = 0;
};

}  // namespace av
