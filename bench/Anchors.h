#pragma once

// The converters the benchmarks and the quality meter compare, each driven the way the capture
// path drives a converter: one captured block in, `capacity` 16-bit frames out per block.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "av/AVAudioPCMBuffer.h"

namespace bench {

class BlockConverter {
public:
    virtual ~BlockConverter() = default;
    // Converts `block` (float32, planar) into out (int16, planar, frameCapacity = the block's
    // capacity: the output frames its input completes, as ConversionTimeline counts them, blocks
    // being fed in order). `previous` is the block before, or null for the first. Returns frames
    // written.
    virtual std::size_t convert(const av::AVAudioPCMBuffer& block, const av::AVAudioPCMBuffer* previous,
                                av::AVAudioPCMBuffer& out) = 0;
    // A stream converter's output is read as the frames it produced, back to back: it cannot
    // fill every block (it holds frames back), so the quality figures take its stream as made.
    virtual bool streams() const { return false; }
};

struct AnchorSpec {
    std::string name;     // e.g. "ours/primed", "soxr/HQ/stream"
    bool ours = false;
};

// Every converter in the comparison, in print order.
std::vector<AnchorSpec> anchorList();
std::unique_ptr<BlockConverter> makeConverter(const std::string& name, double inRate, double outRate, unsigned channels);

// Round to nearest, saturate, NaN to 0: the same rule the platform converter uses.
inline std::int16_t toInt16(float x) {
    float v = x * 32768.0f;
    if (!(v == v)) return 0;
    v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
#if defined(__x86_64__)
    return static_cast<std::int16_t>(_mm_cvtss_si32(_mm_set_ss(v)));  // lrintf without the libm call
#else
    return static_cast<std::int16_t>(std::lrintf(v));
#endif
}

}  // namespace bench
