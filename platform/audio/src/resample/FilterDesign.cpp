#include "resample/FilterDesign.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <numeric>
#include <vector>

#include "pell/ThreadSafety.h"

namespace av::resample {
namespace {

// Stopband attenuation of the Kaiser design: at least 90 dB from the stopband edge on (about
// 96 dB at the edge itself), so a -6 dBFS tone there lands below half a 16-bit step.
constexpr double kStopbandDb = 90.0;
// The half-band's images fall on the output's own band, and its row 0 is exact, so its row 1's
// ripple is all there is between an image and silence: 10 dB more than the general design.
constexpr double kHalfBandStopbandDb = 100.0;
// The transition band runs from 7/8 to 9/8 of the lower rate's Nyquist frequency (7 to 9 kHz at
// 16 kHz out): flat to 7 kHz, and a 9 kHz tone is gone, with half the taps (and half the delay)
// that stopping at 8 kHz would need.
constexpr double kStopbandEdge = 1.125;
constexpr double kTransition = 0.25;
constexpr std::size_t kMaxExactFloats = std::size_t{1} << 20;
// Blended phases per input frame for a full-band filter (cutoff near the input's Nyquist). The
// error of blending two neighbours grows with the square of the phase step times the cutoff, so
// a filter with a lower cutoff needs proportionally fewer phases for the same accuracy; and its
// taps grow as its cutoff falls, so the table stays near 48 000 coefficients (190 kB) at any
// ratio, about 1 MB at most where the taps reach their cap.
constexpr std::uint32_t kBlendedPhases = 1024;
constexpr std::uint32_t kMinBlendedPhases = 64;

double besselI0(double x) {
    // Power series; converges fast for the beta values used here (about 10).
    double sum = 1.0, term = 1.0;
    const double q = 0.25 * x * x;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

RateRatio approximate(double x) {
    // Best rational approximation of x with both terms below 2^24 (continued fractions).
    constexpr double kLimit = double(1u << 24);
    double p0 = 0, q0 = 1, p1 = 1, q1 = 0, r = x;
    for (int i = 0; i < 64; ++i) {
        const double a = std::floor(r);
        const double p2 = a * p1 + p0, q2 = a * q1 + q0;
        if (p2 >= kLimit || q2 >= kLimit) break;
        p0 = p1; q0 = q1; p1 = p2; q1 = q2;
        const double f = r - a;
        if (f < 1e-12) break;
        r = 1.0 / f;
    }
    if (p1 < 1) return {1, static_cast<std::uint64_t>(std::min(kLimit - 1, std::round(1.0 / x)))};
    if (q1 < 1) return {static_cast<std::uint64_t>(std::min(kLimit - 1, std::round(x))), 1};
    return {static_cast<std::uint64_t>(p1), static_cast<std::uint64_t>(q1)};
}

struct CacheNode {
    RateRatio ratio;
    const FilterDesign* design;
    const CacheNode* next;
};

// Read without a lock; written only under gCacheBuild, so that two threads never build one design.
std::atomic<const CacheNode*> gCacheHead{nullptr};
pell::Mutex gCacheBuild;

const FilterDesign* findCached(RateRatio ratio) {
    for (const CacheNode* n = gCacheHead.load(std::memory_order_acquire); n; n = n->next)
        if (n->ratio == ratio) return n->design;
    return nullptr;
}

// The half-band's two rows from its impulse response g (input frames after the frame weighed):
// row 0 takes the frame at the centre alone (g vanishes at every other whole frame from it), row 1
// is built from one half and mirrored, so the kernels may add the mirrored inputs first.
template <class G>
void fillHalfBandRows(const G& g, std::uint32_t taps, float* coeffs) {
    std::fill(coeffs, coeffs + taps, 0.0f);
    coeffs[taps / 2 - 1] = 1.0f;
    std::vector<double> half(taps / 2);
    double sum = 0.0;
    for (std::uint32_t i = 0; i < taps / 2; ++i) {
        half[i] = g(0.5 + double(taps - 1 - i));
        sum += 2.0 * half[i];
    }
    float* row1 = coeffs + taps;
    for (std::uint32_t i = 0; i < taps / 2; ++i) row1[i] = row1[taps - 1 - i] = static_cast<float>(half[i] / sum);
}

}  // namespace

void FilterDesign::Free::operator()(float* p) const { std::free(p); }

RateRatio reduceRates(double inRate, double outRate) {
    constexpr double kWholeLimit = 2147483648.0;
    if (inRate == std::floor(inRate) && outRate == std::floor(outRate) && inRate < kWholeLimit && outRate < kWholeLimit) {
        const auto in = static_cast<std::uint64_t>(inRate), out = static_cast<std::uint64_t>(outRate);
        const std::uint64_t g = std::gcd(in, out);
        return {out / g, in / g};
    }
    return approximate(outRate / inRate);
}

namespace {

// The band one filter keeps, in cycles per its input frame.
struct Band {
    double stopEdge;
    double twoPiTransition;  // 2 pi x the width of the transition band
    double stopbandDb;
    bool exact;              // every phase tabulated, however many
    std::uint32_t laneStride = 0;     // a blended design computed in lanes (FilterDesign::laneStride)
    std::uint32_t blendedPhases = 0;  // the blended form's phases, if not the cutoff's share of kBlendedPhases
    std::uint32_t tapMultiple = 8;    // taps a multiple of this (laneStride's, where that is set)
};

std::unique_ptr<FilterDesign> buildFilterDesign(RateRatio ratio, const Band* band) {
    auto d = std::make_unique<FilterDesign>();
    d->ratio = ratio;
    d->stepWhole = ratio.down / ratio.up;
    d->stepPhase = ratio.down % ratio.up;

    // Frequencies in cycles per input frame.
    const double lowNyquist = 0.5 * std::min(1.0, double(ratio.up) / double(ratio.down));
    const double stopEdge = band ? band->stopEdge : kStopbandEdge * lowNyquist;
    const double twoPiTransition = band ? band->twoPiTransition : 2.0 * std::numbers::pi * kTransition * lowNyquist;
    d->halfBand = ratio.up == 2 && ratio.down == 1;
    const double stopbandDb = band ? band->stopbandDb : d->halfBand ? kHalfBandStopbandDb : kStopbandDb;
    // Kaiser's length estimate, rounded up to whole vectors of 8, or whole strides in lanes, or
    // what the band asks.
    const double estimate = (stopbandDb - 7.95) / (2.285 * twoPiTransition) + 1.0;
    std::uint32_t taps = static_cast<std::uint32_t>(std::min<double>(kMaxTaps, std::ceil(estimate)));
    const std::uint32_t stride = band ? band->laneStride : 0;
    const std::uint32_t multiple = stride ? stride : band ? band->tapMultiple : 8;
    taps = std::min(kMaxTaps, (taps + multiple - 1) / multiple * multiple);
    d->laneStride = stride;
    // One more vector narrows the half-band's transition on both sides, and moves the images of
    // the passband's tones (which land in its deep stopband) below the general design's. A
    // half-band decimation states its own band.
    if (d->halfBand && !band) taps += 8;
    d->taps = taps;
    // Spend any taps the rounding added on a wider passband, keeping the stopband edge; the
    // half-band's cutoff stays at the input's Nyquist frequency, and its band narrows both ways.
    const double transition = (stopbandDb - 7.95) / (2.285 * 2.0 * std::numbers::pi * (taps - 1));
    const double cutoff = d->halfBand ? lowNyquist : std::max(0.5 * lowNyquist, stopEdge - 0.5 * transition);
    const double beta = 0.1102 * (stopbandDb - 8.7);
    const double centre = 0.5 * taps;
    const double i0Beta = besselI0(beta);

    // g(tau): the continuous impulse response, tau input frames after the input frame it weighs.
    auto g = [&](double tau) {
        const double u = tau - centre;
        const double r = u / centre;
        if (r <= -1.0 || r >= 1.0) return 0.0;
        const double window = besselI0(beta * std::sqrt(1.0 - r * r)) / i0Beta;
        const double x = 2.0 * cutoff * u;
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        return 2.0 * cutoff * sinc * window;
    };

    const bool exact = (band && band->exact) || (ratio.up <= kMaxExactPhases && std::size_t(ratio.up) * taps <= kMaxExactFloats);
    d->blended = !exact;
    const auto blendedPhases = band && band->blendedPhases ? band->blendedPhases : static_cast<std::uint32_t>(
        std::clamp(std::ceil(double(kBlendedPhases) * lowNyquist / 0.5), double(kMinBlendedPhases), double(kBlendedPhases)));
    d->rows = exact ? static_cast<std::uint32_t>(ratio.up) : blendedPhases + 1;
    const std::size_t floats = std::size_t(d->rows) * taps;
    const std::size_t differenceFloats = stride ? std::size_t(d->rows - 1) * taps : 0;
    // Whole cache lines: a row of sixteen taps or more then starts on one, and a 512-bit load of
    // it touches one line, not two.
    const std::size_t bytes = ((floats + differenceFloats) * sizeof(float) + 63) / 64 * 64;
    float* coeffs = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (!coeffs) throw std::bad_alloc();
    d->storage.reset(coeffs);
    d->coefficients = coeffs;

    if (d->halfBand) {
        fillHalfBandRows(g, taps, coeffs);
        return d;
    }
    std::vector<double> row(taps), previous(stride ? taps : 0);
    for (std::uint32_t r = 0; r < d->rows; ++r) {
        const double phase = exact ? double(r) / double(ratio.up) : double(r) / double(blendedPhases);
        double sum = 0.0;
        for (std::uint32_t i = 0; i < taps; ++i) {
            row[i] = g(phase + double(taps - 1 - i));
            sum += row[i];
        }
        // Every phase passes DC at exactly unity, so no phase-dependent gain turns into noise.
        for (std::uint32_t i = 0; i < taps; ++i) coeffs[std::size_t(r) * taps + i] = static_cast<float>(row[i] / sum);
        if (stride) {
            if (r > 0)
                for (std::uint32_t i = 0; i < taps; ++i) coeffs[floats + std::size_t(r - 1) * taps + i] = static_cast<float>(row[i] / sum - previous[i]);
            for (std::uint32_t i = 0; i < taps; ++i) previous[i] = row[i] / sum;
        }
    }
    if (stride) {
        d->differences = coeffs + floats;
        // Row r's first phase: the least whose position (blendAt) reaches r.
        d->rowStarts.assign(d->rows, ratio.up);
        for (std::uint32_t r = 0; r + 1 < d->rows; ++r) {
            auto phase = static_cast<std::uint64_t>(std::ceil(double(r) * double(ratio.up) / double(d->rows - 1)));
            while (phase > 0 && d->blendAt(phase - 1).row >= r) --phase;
            while (d->blendAt(phase).row < r) ++phase;
            d->rowStarts[r] = phase;
        }
    }
    return d;
}

// Designs that end in a half-band decimation by 2. 48 kHz to 12 345 Hz (823:3200) in one stage
// gives every output a 184-tap row of its own (a phase comes round once per 3200 input frames), and
// 47 999 Hz to 16 kHz blends two 144-tap rows an output. Converting to twice the output rate first
// needs a short filter only: it must keep what lands below the decimation's stopband edge once
// folded about the mid rate's Nyquist frequency (flat to 7/8 of the output's Nyquist frequency,
// stopped from twice the output rate less 9/8 of it: 32 taps at 823:1600, 27 at 32 000:47 999).
// The half-band then has every other tap zero and the rest symmetric (56 taps, 28 products an
// output), 100 dB down, so that its ripple and the first stage's add to less than the single 90 dB
// design's. The first stage stops 120 dB down: at 100 dB the error each of its phases makes in
// the passband showed in the 16-bit figures. The mid stream lies on the output grid (two mid frames
// an output), so a cycle of the ratio holds whole mid frames and a stream position taken modulo
// whole cycles gives the same frames.
constexpr RateRatio kHalvedRatio{823, 3200};
constexpr double kHalvedStopbandDb = 100.0;
constexpr double kFirstStopbandDb = 120.0;

// A blended ratio near 1:3 (a device clock a little off 48 kHz, to 16 kHz): mid frames two apart
// read windows exactly three input frames apart over long runs, so the first stage runs with
// outputs in lanes, each run of them on one row pair. Its phases are that far apart (512 an input
// frame, blended to within -137 dB of the ideal tone at 47 999 Hz) that a run fills at least a
// vector of eight.
constexpr std::uint32_t kLaneStride = 3;
constexpr std::uint32_t kLanePhases = 512;
constexpr double kMinLaneRun = 8.0;

bool runsInLanes(RateRatio ratio) {
    if (ratio.up <= kMaxExactPhases) return false;
    // Input frames by which an output's instant moves against three frames an output: the phase
    // moves that much from one mid frame to the one two on, 1 / kLanePhases a row.
    const double drift = std::fabs(double(ratio.down) / double(ratio.up) - double(kLaneStride));
    return drift > 0.0 && drift * kLanePhases * kMinLaneRun <= 1.0;
}

std::unique_ptr<FilterDesign> buildHalvingDesign(RateRatio ratio, bool inLanes) {
    const double outNyquist = 0.5 * double(ratio.up) / double(ratio.down);  // cycles per input frame
    const double passEdge = (kStopbandEdge - kTransition) * outNyquist;
    const double midRate = 4.0 * outNyquist;
    const double firstStop = midRate - kStopbandEdge * outNyquist;
    Band first{firstStop, 2.0 * std::numbers::pi * (firstStop - passEdge), kFirstStopbandDb, !inLanes};
    if (inLanes) {
        first.laneStride = kLaneStride;
        first.blendedPhases = kLanePhases;
    }
    // In output frames (the half-band's input is at twice that): its transition is the general
    // design's band, symmetric about half the mid rate.
    const Band second{kStopbandEdge * 0.5, 2.0 * std::numbers::pi * kTransition * 0.5, kHalvedStopbandDb, true};
    const std::uint64_t g = std::gcd(2 * ratio.up, ratio.down);
    auto d = std::make_unique<FilterDesign>();
    d->ratio = ratio;
    d->stepWhole = ratio.down / ratio.up;
    d->stepPhase = ratio.down % ratio.up;
    d->twiceOut = buildFilterDesign({2 * ratio.up / g, ratio.down / g}, &first);
    d->halver = buildFilterDesign({2, 1}, &second);
    // Output n's oldest mid frame lies 2 x (halver taps - 1) mid frames before its newest, 2n, and
    // reads twiceOut's taps back from its own newest input frame.
    const FilterDesign& f = *d->twiceOut;
    const std::uint64_t midSpan = 2 * std::uint64_t(d->halver->taps - 1);
    d->taps = static_cast<std::uint32_t>(f.taps + (midSpan * f.ratio.down + f.ratio.up - 1) / f.ratio.up);
    return d;
}

// 96 kHz to 16 kHz (1:6) in one stage weighs 280 input frames an output, 384 kHz to 16 kHz (1:24)
// 1104. Half-band decimations by 2 first, down to three times the output rate, need only stop
// what lands below 9/8 of the output's Nyquist frequency once folded about a quarter of their
// input rate (16 taps each, 8 products an output, 120 dB down, so that their ripples add next
// to nothing to the last stage's), and 48 kHz to 16 kHz's design (1:3, 144 taps) follows on the
// last one's output. Each stage's frame m lies on its input's frame 2m, so the last one's on every
// 2^k-th input frame: the ratio's cycle (3 x 2^k input frames) holds whole ones, and the mid
// streams lie on the same input frames in every cycle. Up to kMostHalfBandStages of them.
bool startsWithHalfBands(RateRatio ratio) {
    if (ratio.up != 1 || ratio.down % 3 != 0 || ratio.down < 6) return false;
    const std::uint64_t halvings = ratio.down / 3;
    return (halvings & (halvings - 1)) == 0 && halvings <= (std::uint64_t{1} << kMostHalfBandStages);
}

std::unique_ptr<FilterDesign> buildHalvedFirstDesign(RateRatio ratio) {
    auto d = std::make_unique<FilterDesign>();
    d->ratio = ratio;
    d->stepWhole = ratio.down / ratio.up;
    d->stepPhase = ratio.down % ratio.up;
    d->decimation = static_cast<std::uint32_t>(ratio.down / 3);
    std::uint64_t reach = 0;
    for (std::uint64_t atRate = 1; atRate < d->decimation; atRate *= 2) {
        // In the stage's output frames: its transition band is symmetric about half its output
        // rate, and its stopband begins where its output's content would fold onto 9/8 of the
        // final output's Nyquist frequency.
        const double outNyquist = 0.5 * double(2 * atRate) / double(ratio.down);
        const double halfWidth = 0.5 - kStopbandEdge * outNyquist;
        Band band{0.5 + halfWidth, 2.0 * std::numbers::pi * 2.0 * halfWidth, kFirstStopbandDb, true};
        band.tapMultiple = 2;  // in lanes: any even number of taps
        d->decimators.push_back(buildFilterDesign({2, 1}, &band));
        reach += atRate * 2 * (d->decimators.back()->taps - 1);
    }
    d->interpolator = buildFilterDesign({1, 3}, nullptr);
    // The last stage's frames reach the interpolator's taps back from an output's newest one.
    reach += std::uint64_t(d->decimation) * (d->interpolator->taps - 1);
    d->taps = static_cast<std::uint32_t>(reach + 1);
    return d;
}

}  // namespace

std::unique_ptr<FilterDesign> buildFilterDesign(RateRatio ratio) {
    if (startsWithHalfBands(ratio)) return buildHalvedFirstDesign(ratio);
    if (ratio == kHalvedRatio) return buildHalvingDesign(ratio, false);
    if (runsInLanes(ratio)) return buildHalvingDesign(ratio, true);
    return buildFilterDesign(ratio, nullptr);
}

const FilterDesign& filterDesignFor(RateRatio ratio) {
    if (const FilterDesign* d = findCached(ratio)) return *d;
    pell::MutexLock lock(gCacheBuild);
    if (const FilterDesign* d = findCached(ratio)) return *d;
    // Designs and nodes live for the process: converters on any thread may point at them.
    const FilterDesign* design = buildFilterDesign(ratio).release();
    const CacheNode* node = new CacheNode{ratio, design, gCacheHead.load(std::memory_order_relaxed)};
    gCacheHead.store(node, std::memory_order_release);
    return *design;
}

}  // namespace av::resample
