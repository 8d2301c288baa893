#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "resample/FilterDesign.h"
#include "resample/Kernels.h"

namespace av::resample {

// A lane design's outputs out[0, count) in groups of at most MaxLanes that share a row pair and
// read windows laneStride frames apart, their phases `delta` apart: group(k, n, row, phase,
// window) for outputs k to k + n - 1, output k + l at phase + l x delta (delta < 0 where the
// design's step carries a frame) and window + l x laneStride. A run of such outputs ends where the
// phase leaves the cycle (the step there moves one frame less or more) or the row; the rows'
// starting phases say where, so no output's row is looked for twice.
template <std::size_t MaxLanes, class Group>
__attribute__((always_inline)) inline void forEachLaneGroup(const FilterDesign& d, std::uint64_t phase, Step step,
                                                            std::size_t window, std::size_t count, Group&& group) {
    const std::uint64_t up = d.ratio.up;
    const std::uint32_t stride = d.laneStride;
    // Either each step carries a frame and the phase falls by `fall`, or none does and it rises.
    const bool falls = step.whole + 1 == stride;
    const std::uint64_t change = falls ? up - step.phase : step.phase;
    const std::int64_t delta = falls ? -std::int64_t(change) : std::int64_t(change);
    const std::uint64_t* starts = d.rowStarts.data();
    // blendAt's row, from copies the group's stores cannot be taken to change.
    const double rowsPerPhase = double(d.rows - 1) / double(up);
    for (std::size_t k = 0; k < count;) {
        // Outputs linked by the regular step, then each of their rows' share of them.
        const std::size_t linked = std::min<std::size_t>(falls ? phase / change + 1 : (up - 1 - phase) / change + 1, count - k);
        auto row = static_cast<std::uint64_t>(double(phase) * rowsPerPhase);
        for (std::size_t done = 0; done < linked;) {
            const std::size_t onRow = std::min<std::size_t>(
                falls ? (phase - starts[row]) / change + 1 : (starts[row + 1] - 1 - phase) / change + 1, linked);
            for (; done < onRow;) {
                const std::size_t n = std::min<std::size_t>(MaxLanes, onRow - done);
                group(k + done, n, row, static_cast<std::uint64_t>(std::int64_t(phase) + std::int64_t(done) * delta),
                      window + done * stride);
                done += n;
            }
            row = falls ? row - 1 : row + 1;
        }
        // The last linked output, then one step on as the design steps.
        phase = static_cast<std::uint64_t>(std::int64_t(phase) + std::int64_t(linked - 1) * delta) + step.phase;
        window += (linked - 1) * stride + step.whole;
        if (phase >= up) {
            phase -= up;
            ++window;
        }
        k += linked;
    }
}

}  // namespace av::resample
