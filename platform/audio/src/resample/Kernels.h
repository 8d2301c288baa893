#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "resample/FilterDesign.h"

namespace av::resample {

// The step from one output of a run to the next: whole input frames and phase.
struct Step {
    std::uint64_t whole, phase;
};

// A span of input frames split into a lane design's laneStride streams: stream s, at
// data + s x length, holds frames s, s + laneStride, s + 2 x laneStride, ... and then zeros.
struct SplitSpan {
    const float* data;
    std::size_t length;
};

// The inner loops, one table per instruction set. Every output is computed by the same sequence
// of operations whichever entry point or grouping computes it, so a frame does not change with
// where a block or a chunk happens to start. The AVX2/FMA and the portable tables differ only
// in fused against separate rounding, the AVX-512 table also in the order of summation: each
// within one 16-bit step of the others.
struct Kernels {
    const char* name;
    // Outputs of an exact-phase design: out[j] for j < count, the first at `phase` reading the
    // window starting at `window`, each next one stepped by the design's whole and phase steps.
    void (*runExact)(const FilterDesign& design, std::uint64_t phase, const float* window, std::size_t count, float* out);
    // The same for a blended-phase design (ratios with too many phases to tabulate): each output
    // blends the products of the two rows around its phase.
    void (*runBlended)(const FilterDesign& design, std::uint64_t phase, const float* window, std::size_t count, float* out);
    // The same for a half-band design (2:1). Each output of row 1 adds the mirrored inputs of its
    // window in pairs and sums those times the row's first half, in order, in one chain; row 0
    // copies. The chain is the same in every lane and tail, so the AVX-512 and AVX2 tables give
    // the same bits, and the portable one (separate rounding) is within one 16-bit step of them.
    void (*runHalfBand)(const FilterDesign& design, std::uint64_t phase, const float* window, std::size_t count, float* out);
    // Float samples (full scale +-1) to 16-bit: round to nearest even, saturate, NaN gives 0.
    void (*toInt16)(const float* in, std::size_t count, std::int16_t* out);
    // Outputs of an exact-phase design, each with a row of its own, out[j] for j < count: the
    // first at `phase` reading the window starting at `window`, each next one `step` on. Each is
    // summed as the table's runExact sums an output computed alone.
    void (*runRows)(const FilterDesign& design, std::uint64_t phase, Step step, const float* window, std::size_t count,
                    float* out);
    // Outputs of a lane design (FilterDesign::laneStride), out[j] for j < count: the first at
    // `phase` reading the window that starts `window` frames into the split span, each next one
    // `step` on. Output j is y0 + t x y1, t its blend weight and y0, y1 the products of its row
    // and of its row's difference with its window, each summed as laneStride chains of the taps
    // a stride apart, in order, then the chains in order. The AVX-512 and AVX2 tables give the same
    // bits, the portable one (separate rounding) within one 16-bit step of them.
    void (*runInLanes)(const FilterDesign& design, std::uint64_t phase, Step step, SplitSpan span, std::size_t window,
                       std::size_t count, float* out);
    // Frames [0, count) into `ways` streams of `length` each (SplitSpan), the rest zeroed.
    void (*splitFrames)(const float* frames, std::size_t count, std::uint32_t ways, float* streams, std::size_t length);
    // The half-band decimation by 2 of a halving design's mid frames, out[k] for k < count: the
    // sum over i < taps / 2 of row 1's tap i times even[k + i] + even[k + taps - 1 - i], in order,
    // in one chain; then (odd[k] + that) / 2. AVX-512 and AVX2 give the same bits.
    void (*runHalving)(const FilterDesign& halver, const float* even, const float* odd, std::size_t count, float* out);
};

const Kernels& portableKernels();
// Nothing when this CPU lacks AVX2 or FMA.
const Kernels* avx2Kernels();
// Whether the AVX2 table runs this design's chunks (those of four outputs a phase or more) as
// paired tiles, phases whose windows start eight frames apart sharing their input loads: 44.1 kHz
// to 16 kHz.
bool avx2PairsPhases(const FilterDesign& design);
// Where the AVX2 table beats the AVX-512 one, which hands such a design's every chunk to it: the
// paired tiles (44.1 kHz to 16 kHz), the decimation tiles of 1:3 (48 kHz to 16 kHz, and the last
// stage of 96 kHz to 16 kHz) and 22.05 kHz to 16 kHz (320:441), four outputs a row.
bool avx2Tiles(const FilterDesign& design);
// Nothing when this CPU lacks AVX-512F (or AVX2 and FMA).
const Kernels* avx512Kernels();
// The table converters use: the widest this CPU has.
const Kernels& activeKernels();
// Swaps the table converters use (tests compare the two paths). Not for use while converting.
void setActiveKernels(const Kernels& kernels);

// Frames [0, count) into `ways` streams of `length` each (SplitSpan), the rest zeroed; for every table.
void splitFramesPortable(const float* frames, std::size_t count, std::uint32_t ways, float* streams, std::size_t length);

// runBlended one output at a time, for a table whose dot2 gives the products of two rows with one
// window (each summed as its runExact sums an output).
using Dot2 = void (*)(const float* row0, const float* row1, const float* window, std::uint32_t taps, float* out);
void runBlendedByDot2(Dot2 dot2, const FilterDesign& design, std::uint64_t phase, const float* window, std::size_t count,
                      float* out);

// The scalar rounding rule shared by every path.
inline std::int16_t floatToInt16(float x) {
    float v = x * 32768.0f;
    if (!(v == v)) return 0;
    v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
#if defined(__SSE__) || defined(__x86_64__)
    // cvtss2si rounds to nearest even, as lrintf does, without a call into libm.
    return static_cast<std::int16_t>(_mm_cvtss_si32(_mm_set_ss(v)));
#else
    return static_cast<std::int16_t>(__builtin_lrintf(v));
#endif
}

}  // namespace av::resample
