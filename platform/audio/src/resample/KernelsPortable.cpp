/*
 * Plain C++ loops for the resampler's filtering and sample conversion, handed out as one table by
 * portableKernels(). The phase-driven loops track a position as an input pointer or window index
 * plus a phase, and write one output per pass. They hand no position back, so a caller that
 * continues a run has to work out the next phase and input itself.
 */
#include "resample/Kernels.h"

namespace av::resample {
namespace {

// Eight lanes in two accumulators (even and odd blocks of eight), reduced as the vector path
// reduces: lanes l and l + 4, then (0 + 1) + (2 + 3).
float dotPortable(const float* h, const float* x, std::uint32_t taps) {
    float a0[8] = {}, a1[8] = {};
    std::uint32_t i = 0;
    for (; i + 16 <= taps; i += 16) {
        for (int l = 0; l < 8; ++l) a0[l] += h[i + l] * x[i + l];
        for (int l = 0; l < 8; ++l) a1[l] += h[i + 8 + l] * x[i + 8 + l];
    }
    // The tail takes a full eight, so taps has to be a multiple of 8. With 24 taps, one pass
    // covers 16 and h[16] to h[23] land in a0.
    if (i < taps)
        for (int l = 0; l < 8; ++l) a0[l] += h[i + l] * x[i + l];
    float h4[4];
    for (int l = 0; l < 4; ++l) h4[l] = (a0[l] + a1[l]) + (a0[l + 4] + a1[l + 4]);
    return (h4[0] + h4[1]) + (h4[2] + h4[3]);
}

void dot2Portable(const float* h0, const float* h1, const float* x, std::uint32_t taps, float* out) {
    out[0] = dotPortable(h0, x, taps);
    out[1] = dotPortable(h1, x, taps);
}


void runBlendedPortable(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    runBlendedByDot2(dot2Portable, d, phase, x, count, out);
}

void runHalfBandPortable(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const std::uint32_t taps = d.taps, half = taps / 2;
    const float* h = d.row(1);
    for (std::size_t k = 0; k < count; ++k) {
        // Phase 0 falls on an input frame and copies it; phase 1 folds a symmetric row, so each
        // coefficient serves two mirrored samples. With 8 taps that is x[3], then x[0] + x[7]
        // through x[3] + x[4]. The input moves on only after phase 1.
        if (phase == 0) {
            out[k] = x[half - 1];
            phase = 1;
            continue;
        }
        float sum = 0.0f;
        for (std::uint32_t j = 0; j < half; ++j) sum += h[j] * (x[j] + x[taps - 1 - j]);
        out[k] = sum;
        phase = 0;
        ++x;
    }
}

void toInt16Portable(const float* in, std::size_t count, std::int16_t* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = floatToInt16(in[i]);
}

void runRowsPortable(const FilterDesign& d, std::uint64_t phase, Step step, const float* x, std::size_t count, float* out) {
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = dotPortable(d.row(phase), x, d.taps);
        x += step.whole;
        phase += step.phase;
        // One carry is enough while phase and step.phase are both below up. With up 160 and
        // step.phase 147, phase 100 becomes 247, then 87, and x moves one extra frame.
        if (phase >= d.ratio.up) {
            phase -= d.ratio.up;
            ++x;
        }
    }
}

void runExactPortable(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    runRowsPortable(d, phase, Step{d.stepWhole, d.stepPhase}, x, count, out);
}

void runInLanesPortable(const FilterDesign& d, std::uint64_t phase, Step step, SplitSpan span, std::size_t window,
                        std::size_t count, float* out) {
    const std::uint32_t ways = d.laneStride, taps = d.taps;
    for (std::size_t k = 0; k < count; ++k) {
        const LaneBlend b = d.blendAt(phase);
        const float* h = d.row(b.row);
        const float* dh = d.differences + b.row * taps;
        float y0 = 0.0f, y1 = 0.0f;
        for (std::uint32_t c = 0; c < ways; ++c) {
            // Frame f is stored in lane f % ways at index f / ways. With 2 ways and window 5, c =
            // 1 starts at frame 6, lane 0, index 3; its next tap, j = 3, is frame 8 at index 4.
            const float* x = span.data + (window + c) % ways * span.length + (window + c) / ways;
            float a0 = 0.0f, a1 = 0.0f;
            for (std::uint32_t j = c, i = 0; j < taps; j += ways, ++i) {
                a0 += h[j] * x[i];
                a1 += dh[j] * x[i];
            }
            y0 = c ? y0 + a0 : a0;
            y1 = c ? y1 + a1 : a1;
        }
        out[k] = y0 + b.t * y1;
        window += step.whole;
        phase += step.phase;
        if (phase >= d.ratio.up) {
            phase -= d.ratio.up;
            ++window;
        }
    }
}

void runHalvingPortable(const FilterDesign& halver, const float* even, const float* odd, std::size_t count, float* out) {
    const std::uint32_t taps = halver.taps;
    const float* h = halver.row(1);
    for (std::size_t k = 0; k < count; ++k) {
        float sum = 0.0f;
        // The last output reads even[count + taps - 2], so even must hold count + taps - 1
        // samples, while odd needs only count.
        for (std::uint32_t i = 0; i < taps / 2; ++i) sum += h[i] * (even[k + i] + even[k + taps - 1 - i]);
        out[k] = (odd[k] + sum) * 0.5f;
    }
}

}  // namespace

const Kernels& portableKernels() {
    // Filled by position: the first three loops share one signature, so swapping them would still
    // compile.
    static const Kernels k{"portable",      runExactPortable,   runBlendedPortable,  runHalfBandPortable, toInt16Portable,
                           runRowsPortable, runInLanesPortable, splitFramesPortable, runHalvingPortable};
    return k;
}

}  // namespace av::resample
