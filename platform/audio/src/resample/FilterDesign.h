#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace av::resample {

// Output rate / input rate as a reduced fraction: outRate / inRate == up / down.
struct RateRatio {
    std::uint64_t up = 1;
    std::uint64_t down = 1;
    bool operator==(const RateRatio&) const = default;
};

// a x b / c (c > 0) and its remainder, exact for any 64-bit terms whose quotient fits 64 bits; in
// plain 64-bit arithmetic whenever the product fits, as it does for every position of a recording.
struct Quotient {
    std::uint64_t quotient, remainder;
};
inline Quotient mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product;
    if (!__builtin_mul_overflow(a, b, &product)) return {product / c, product % c};
    const unsigned __int128 wide = static_cast<unsigned __int128>(a) * b;
    return {static_cast<std::uint64_t>(wide / c), static_cast<std::uint64_t>(wide % c)};
}

// Reduce two rates to the smallest ratio, so 44100 -> 16000 becomes 160:441 and 96000 -> 32000
// shares 48000 -> 16000's 1:3. Rates that are not whole hertz are approximated by a fraction
// with terms below 2^24, close enough that the drift stays far below a frame per hour.
RateRatio reduceRates(double inRate, double outRate);

// A polyphase windowed-sinc (Kaiser) low-pass for one rate ratio. Immutable once built.
//
// Output frame k sits at input time t = k * down / up (in input frames). With base = floor(t)
// it reads the `taps` input frames ending at base, [base - taps + 1, base], weighted by one row
// of `coefficients`: the row of phase (k * down) mod up when the ratio has few enough phases to
// tabulate them all, otherwise a blend of the two nearest of `rows - 1` evenly spaced phases
// (as many as the cutoff needs: the lower the cutoff, the smoother the response between them).
// The filter is causal and linear-phase, centred taps / 2 input frames back, which is the
// converter's fixed delay.
//
// Doubling the rate (2:1) takes a half-band filter instead: cut off at the input's Nyquist
// frequency, with the transition band symmetric about it, so that row 0 (the outputs on input
// frames) is the input frame taps / 2 back, exactly, and row 1 is symmetric. An output then costs
// half the taps' products on average, and a quarter once the symmetric halves are added first.
// The longest filter designed, in taps.
constexpr std::uint32_t kMaxTaps = 4096;
// Ratios with more phases than this are served by blended, evenly spaced phases.
constexpr std::uint64_t kMaxExactPhases = 1024;
// The most half-band decimations a design begins with (768 kHz to 16 kHz): a fifth would weigh
// more than kMaxTaps input frames.
constexpr std::size_t kMostHalfBandStages = 4;

// Where a lane design's output blends: its row and its weight t.
struct LaneBlend {
    std::uint64_t row;
    float t;
};

struct FilterDesign {
    RateRatio ratio;
    std::uint32_t taps = 0;        // per output: a multiple of 8 (of laneStride in lanes; even for a half-band decimation)
    std::uint32_t rows = 0;        // tabulated phases (+1 for the blended form)
    bool blended = false;          // rows are evenly spaced phases, blended linearly
    bool halfBand = false;         // 2:1: row 0 one unit tap at taps / 2 - 1, row 1 symmetric
    // A design that begins with half-band decimations by 2 (96 kHz to 16 kHz: one; 384 kHz to
    // 16 kHz: three): frame m of each one's output is (frame 2m - (taps - 1) of its input + the
    // sum of its row 1 times frames 2m - 2 x (taps - 1) to 2m, two apart) / 2, and `interpolator`
    // converts the last one's output, which lies on every `decimation`-th input frame. None of the
    // stages' rows live here; taps - 1 is the input frames before an output's newest one that they
    // read.
    std::vector<std::unique_ptr<FilterDesign>> decimators;
    std::unique_ptr<FilterDesign> interpolator;
    std::uint32_t decimation = 0;
    // A design that ends in a half-band decimation by 2 (47 999 Hz to 16 kHz, 48 kHz to 12 345 Hz):
    // `twiceOut` converts to twice the output rate, its mid frame m at input instant
    // m x down / (2 x up), so the mid stream lies on the output grid and a cycle of the ratio holds
    // whole mid frames. Output n is (the odd mid frame 2n - (halver taps - 1) + the sum of
    // `halver`'s row 1 times the even mid frames 2n - 2 x (halver taps - 1) to 2n) / 2. Neither
    // stage's rows live here; taps - 1 is the input frames before an output's newest one that the
    // two read.
    std::unique_ptr<FilterDesign> twiceOut, halver;
    // A blended design whose outputs two apart read windows exactly laneStride input frames apart
    // over long runs (a ratio near 1:laneStride doubled), computed with outputs in lanes: its taps
    // are a multiple of laneStride and `differences` holds row r + 1 less row r, so that an output
    // is its row's products plus its blend weight times its difference's.
    std::uint32_t laneStride = 0;
    std::uint64_t stepWhole = 0;   // down / up: whole input frames per output frame
    std::uint64_t stepPhase = 0;   // down % up: phase advance per output frame
    const float* coefficients = nullptr;  // rows x taps, 64-byte aligned, owned by storage
    const float* differences = nullptr;   // (rows - 1) x taps where laneStride is set, owned by storage
    // Where laneStride is set, each row's first phase (blendAt), and ratio.up for the last row.
    std::vector<std::uint64_t> rowStarts;

    struct Free { void operator()(float* p) const; };
    std::unique_ptr<float, Free> storage;

    const float* row(std::uint64_t r) const { return coefficients + r * taps; }
    // The row and weight of a lane design's output at `phase`, as every table takes them.
    LaneBlend blendAt(std::uint64_t phase) const {
        const double position = double(phase) * (double(rows - 1) / double(ratio.up));
        const auto r = static_cast<std::uint64_t>(position);
        return {r, static_cast<float>(position - double(r))};
    }
    // Input frames before a block's first frame that its first output reads. A stream cut into
    // blocks delivers each output with the block that completes it (floor of input x ratio), so
    // the first output of a block can sit up to ceil(down / up) frames before the block.
    std::uint64_t primingFrames() const { return taps - 1 + (ratio.down + ratio.up - 1) / ratio.up; }
    // Output frames by which the output lags the input.
    double latencyFrames() const {
        double inputFrames = 0.5 * taps;
        if (staged()) {
            inputFrames = 0.5 * decimation * interpolator->taps;
            for (std::size_t s = 0; s < decimators.size(); ++s) inputFrames += double(decimators[s]->taps - 1) * double(1u << s);
        }
        if (halves())
            inputFrames = 0.5 * twiceOut->taps + double(halver->taps - 1) * double(twiceOut->ratio.down) / double(twiceOut->ratio.up);
        return inputFrames * double(ratio.up) / double(ratio.down);
    }
    bool staged() const { return decimation != 0; }
    bool halves() const { return halver != nullptr; }
};

// The shared design for a ratio (not 1:1), built on first use. Thread-safe; after the first
// call for a ratio, lookup takes no lock and allocates nothing. Designs live for the process.
const FilterDesign& filterDesignFor(RateRatio ratio);

// Builds a design without caching it; filterDesignFor() builds through this once per ratio.
std::unique_ptr<FilterDesign> buildFilterDesign(RateRatio ratio);

}  // namespace av::resample
