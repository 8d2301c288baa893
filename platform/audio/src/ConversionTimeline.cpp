/*
 * Counts the output frames a rate conversion owes as input arrives, as the total due so far less
 * those already counted, so rounding never builds up between blocks.
 */
#include "av/ConversionTimeline.h"

#include <algorithm>
#include <cmath>

#include "resample/FilterDesign.h"

namespace av {

std::optional<ConversionTimeline> ConversionTimeline::forRates(double inRate, double outRate) {
    // The negated comparisons reject NaN too.
    if (!(inRate > 0) || !(outRate > 0) || !std::isfinite(inRate) || !std::isfinite(outRate)) return std::nullopt;
    if (inRate == outRate) return ConversionTimeline(inRate, outRate, 1, 1);
    const resample::RateRatio ratio = resample::reduceRates(inRate, outRate);
    return ConversionTimeline(inRate, outRate, ratio.up, ratio.down);
}

ConversionTimeline::ConversionTimeline(double inRate, double outRate, std::uint64_t up, std::uint64_t down)
    : inRate_(inRate), outRate_(outRate), up_(up), down_(down) {}

std::uint64_t ConversionTimeline::capacityOf(std::uint64_t frames) const {
    return resample::mulDiv(inputFrame_ + frames, up_, down_).quotient - outputFrame_;
}

void ConversionTimeline::advance(std::uint64_t frames) {
    // Must precede the inputFrame_ update, which capacityOf reads.
    outputFrame_ += capacityOf(frames);
    inputFrame_ += frames;
    // Whole cycles leave both positions without changing later counts: at 1:3, four frames in give
    // one out, leaving 1 and 0.
    const std::uint64_t cycles = std::min(inputFrame_ / down_, outputFrame_ / up_);
    inputFrame_ -= cycles * down_;
    outputFrame_ -= cycles * up_;
}

}  // namespace av
