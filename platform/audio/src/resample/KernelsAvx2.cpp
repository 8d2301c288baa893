// Built for every x86-64 target without -mavx2: each function carries its own target attribute
// and runs only after the CPU has been asked, so the binary stays runnable on older machines.
#include "resample/Kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>
#include <utility>

#include "resample/LaneGroups.h"
#define PELL_AVX2 __attribute__((target("avx2,fma")))

namespace av::resample {
namespace {

// One output's lanes (a0 + a1), summed as the portable path sums them.
PELL_AVX2 inline float reduceSum(__m256 s) {
    const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 h2 = _mm_hadd_ps(h4, h4);
    return _mm_cvtss_f32(_mm_hadd_ps(h2, h2));
}

PELL_AVX2 inline float reduce1(__m256 a0, __m256 a1) { return reduceSum(_mm256_add_ps(a0, a1)); }

// Four outputs at once, each reduced exactly as reduce1 does.
PELL_AVX2 inline void reduce4(__m256 sa, __m256 sb, __m256 sc, __m256 sd, float* out) {
    const __m256 ab = _mm256_add_ps(_mm256_permute2f128_ps(sa, sb, 0x20), _mm256_permute2f128_ps(sa, sb, 0x31));
    const __m256 cd = _mm256_add_ps(_mm256_permute2f128_ps(sc, sd, 0x20), _mm256_permute2f128_ps(sc, sd, 0x31));
    const __m256 v = _mm256_hadd_ps(ab, cd);
    const __m256 w = _mm256_hadd_ps(v, v);
    // w lanes: 0 = a, 1 = c, 4 = b, 5 = d.
    _mm_storeu_ps(out, _mm_unpacklo_ps(_mm256_castps256_ps128(w), _mm256_extractf128_ps(w, 1)));
}

PELL_AVX2 float dotAvx2(const float* h, const float* x, std::uint32_t taps) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    std::uint32_t i = 0;
    for (; i + 16 <= taps; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_load_ps(h + i), _mm256_loadu_ps(x + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_load_ps(h + i + 8), _mm256_loadu_ps(x + i + 8), a1);
    }
    if (i < taps) a0 = _mm256_fmadd_ps(_mm256_load_ps(h + i), _mm256_loadu_ps(x + i), a0);
    return reduce1(a0, a1);
}

// Two rows over one window: each input block is loaded once for both.
PELL_AVX2 void dot2Avx2(const float* h0, const float* h1, const float* x, std::uint32_t taps, float* out) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
    std::uint32_t i = 0;
    for (; i + 16 <= taps; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
        a0 = _mm256_fmadd_ps(_mm256_load_ps(h0 + i), x0, a0);
        b0 = _mm256_fmadd_ps(_mm256_load_ps(h1 + i), x0, b0);
        a1 = _mm256_fmadd_ps(_mm256_load_ps(h0 + i + 8), x1, a1);
        b1 = _mm256_fmadd_ps(_mm256_load_ps(h1 + i + 8), x1, b1);
    }
    if (i < taps) {
        const __m256 x0 = _mm256_loadu_ps(x + i);
        a0 = _mm256_fmadd_ps(_mm256_load_ps(h0 + i), x0, a0);
        b0 = _mm256_fmadd_ps(_mm256_load_ps(h1 + i), x0, b0);
    }
    out[0] = reduce1(a0, a1);
    out[1] = reduce1(b0, b1);
}

// Four windows under one row: the row is loaded once for all four.
PELL_AVX2 inline void dot4Shared(const float* h, const float* xa, const float* xb, const float* xc, const float* xd,
                                 std::uint32_t taps, float* out) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
    std::uint32_t i = 0;
    for (; i + 16 <= taps; i += 16) {
        const __m256 h0 = _mm256_load_ps(h + i), h1 = _mm256_load_ps(h + i + 8);
        a0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xa + i), a0);
        b0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xb + i), b0);
        c0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xc + i), c0);
        d0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xd + i), d0);
        a1 = _mm256_fmadd_ps(h1, _mm256_loadu_ps(xa + i + 8), a1);
        b1 = _mm256_fmadd_ps(h1, _mm256_loadu_ps(xb + i + 8), b1);
        c1 = _mm256_fmadd_ps(h1, _mm256_loadu_ps(xc + i + 8), c1);
        d1 = _mm256_fmadd_ps(h1, _mm256_loadu_ps(xd + i + 8), d1);
    }
    if (i < taps) {
        const __m256 h0 = _mm256_load_ps(h + i);
        a0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xa + i), a0);
        b0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xb + i), b0);
        c0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xc + i), c0);
        d0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(xd + i), d0);
    }
    reduce4(_mm256_add_ps(a0, a1), _mm256_add_ps(b0, b1), _mm256_add_ps(c0, c1), _mm256_add_ps(d0, d1), out);
}

// A load the compiler must issue exactly here, once: as a memory operand folded into each FMA it
// would be loaded once per use, and hoisted it would hold a register across steps and spill.
PELL_AVX2 __attribute__((always_inline)) inline __m256 loadOnce(const float* p) {
    __m256 v;
    __asm__ volatile("vmovups %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const __m256*>(p)));
    return v;
}

// Near x Far outputs, Blocks blocks of eight taps each, sharing loads both ways: the Near outputs
// of one group share a row (windows anywhere), and output r of group q reads the window of
// output r of group 0 moved on by q * Shift blocks, so each input block loaded serves Far outputs
// and each row block Near. The inner loads then fall well below one per FMA.
//
// Every output keeps the sums of its even and of its odd blocks apart (a0 and a1, as dotAvx2
// does). Sweeping the even steps and then the odd ones touches one of the two per output at a
// time, so Near x Far sums fit the registers. The shape is fixed at compile time: the short sweeps
// unroll with no loop or parity logic.
template <std::size_t Blocks, std::size_t Shift, std::size_t Near, std::size_t Far>
struct SharedTile {
    static_assert(Shift * (Far - 1) < Blocks, "the groups share input only while their blocks overlap");
    static_assert(Near * Far <= 12, "the sums, rows and one input block must fit sixteen registers");
    __m256 acc[Far][Near];

    // Step P reads input block P of group 0, which is block P - q * Shift of group q.
    template <std::size_t P, std::size_t... Q>
    PELL_AVX2 __attribute__((always_inline)) void step(const float* const* rows, const float* const* windows,
                                                       std::index_sequence<Q...>) {
        constexpr bool active[] = {(P >= Q * Shift && P < Q * Shift + Blocks)...};
        __m256 h[Far];
        ((h[Q] = active[Q] ? loadOnce(rows[Q] + 8 * (P - Q * Shift)) : _mm256_setzero_ps()), ...);
        for (std::size_t r = 0; r < Near; ++r) {
            const __m256 v = loadOnce(windows[r] + 8 * P);
            ((acc[Q][r] = active[Q] ? _mm256_fmadd_ps(h[Q], v, acc[Q][r]) : acc[Q][r]), ...);
        }
    }

    template <std::size_t... P>
    PELL_AVX2 __attribute__((always_inline)) void sweep(const float* const* rows, const float* const* windows,
                                                        std::index_sequence<P...>) {
        (step<P>(rows, windows, std::make_index_sequence<Far>()), ...);
    }

    template <std::size_t Parity, std::size_t... I>
    static constexpr auto stepsOf(std::index_sequence<I...>) {
        return std::index_sequence<2 * I + Parity...>();
    }

    // a0 + a1 of output r of group q to sums[q * Near + r]; the two add the same either way round.
    PELL_AVX2 __attribute__((always_inline)) void run(const float* const* rows, const float* const* windows,
                                                       __m256* sums) {
        constexpr std::size_t steps = Blocks + Shift * (Far - 1);
        for (auto& group : acc)
            for (auto& a : group) a = _mm256_setzero_ps();
        sweep(rows, windows, stepsOf<0>(std::make_index_sequence<(steps + 1) / 2>()));
        for (std::size_t q = 0; q < Far; ++q)
            for (std::size_t r = 0; r < Near; ++r) {
                sums[q * Near + r] = acc[q][r];
                acc[q][r] = _mm256_setzero_ps();
            }
        sweep(rows, windows, stepsOf<1>(std::make_index_sequence<steps / 2>()));
        for (std::size_t q = 0; q < Far; ++q)
            for (std::size_t r = 0; r < Near; ++r) sums[q * Near + r] = _mm256_add_ps(sums[q * Near + r], acc[q][r]);
    }
};

// Whole-number decimation by Down: every output uses the one row, and output k + 8 reads the
// input output k reads Down blocks later. Twenty-four outputs at a time, as two tiles of outputs
// 0-3 and 4-7, each with the outputs 8 and 16 on.
template <std::size_t Down, std::size_t Blocks>
PELL_AVX2 void runDecimatingAvx2(const FilterDesign& d, const float* x, std::size_t count, float* out) {
    const float* h = d.coefficients;
    const float* rows[3] = {h, h, h};
    std::size_t m = 0;
    for (; m + 24 <= count; m += 24, x += 24 * Down, out += 24) {
        for (std::size_t half = 0; half < 8; half += 4) {
            const float* w = x + half * Down;
            const float* windows[4] = {w, w + Down, w + 2 * Down, w + 3 * Down};
            __m256 sums[12];
            SharedTile<Blocks, Down, 4, 3>().run(rows, windows, sums);
            for (std::size_t q = 0; q < 3; ++q)
                reduce4(sums[4 * q], sums[4 * q + 1], sums[4 * q + 2], sums[4 * q + 3], out + half + 8 * q);
        }
    }
    for (; m + 4 <= count; m += 4, x += 4 * Down, out += 4)
        dot4Shared(h, x, x + Down, x + 2 * Down, x + 3 * Down, d.taps, out);
    for (; m < count; ++m, x += Down) *out++ = dotAvx2(h, x, d.taps);
}

// The outputs of one phase in a chunk: m = first, first + up, ...; each window `down` after the last.
PELL_AVX2 inline __attribute__((always_inline)) void runLane(const FilterDesign& d, const float* h, const float* w,
                                                            std::size_t first, std::size_t count, float* out) {
    const std::size_t up = d.ratio.up, down = d.ratio.down;
    std::size_t m = first;
    for (; m + 3 * up < count; m += 4 * up, w += 4 * down) {
        float r[4];
        dot4Shared(h, w, w + down, w + 2 * down, w + 3 * down, d.taps, r);
        out[m] = r[0];
        out[m + up] = r[1];
        out[m + 2 * up] = r[2];
        out[m + 3 * up] = r[3];
    }
    for (; m < count; m += up, w += down) out[m] = dotAvx2(h, w, d.taps);
}

// Two phases whose windows start exactly eight frames apart, with Near outputs each: one tile.
template <std::size_t Blocks, std::size_t Near>
PELL_AVX2 void runLanePair(const FilterDesign& d, const float* const* rows, const float* w, std::size_t first,
                           std::size_t second, float* out) {
    const std::size_t up = d.ratio.up, down = d.ratio.down;
    const float* windows[Near];
    for (std::size_t r = 0; r < Near; ++r) windows[r] = w + r * down;
    __m256 sums[2 * Near];
    SharedTile<Blocks, 1, Near, 2>().run(rows, windows, sums);
    for (std::size_t q = 0; q < 2; ++q) {
        float r[8];
        reduce4(sums[q * Near], sums[q * Near + 1], sums[q * Near + 2], sums[q * Near + 3], r);
        if (Near > 4) r[4] = reduceSum(sums[q * Near + 4]);
        const std::size_t lane = q ? second : first;
        for (std::size_t i = 0; i < Near; ++i) out[lane + i * up] = r[i];
    }
}

// 44.1 kHz to 16 kHz (160:441, 128 taps), the capture path's other common ratio: each phase is
// paired, where it can be, with a later one whose windows start exactly eight frames on and that
// has as many outputs in the chunk; each pair is one tile, the rest go lane by lane.
constexpr std::size_t kPairedPhases = 160;

PELL_AVX2 void runPairedAvx2(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const std::size_t up = kPairedPhases;
    std::uint32_t phases[kPairedPhases];
    std::uint32_t offsets[kPairedPhases];
    bool done[kPairedPhases] = {};
    const std::size_t lanes = up;  // the caller sees to count >= 4 * up
    std::uint64_t offset = 0;
    for (std::size_t j = 0; j < lanes; ++j) {
        phases[j] = static_cast<std::uint32_t>(phase);
        offsets[j] = static_cast<std::uint32_t>(offset);
        offset += d.stepWhole;
        phase += d.stepPhase;
        if (phase >= up) {
            phase -= up;
            ++offset;
        }
    }
    auto outputsOf = [&](std::size_t j) { return (count - j + up - 1) / up; };
    for (std::size_t j = 0; j < lanes; ++j) {
        if (done[j]) continue;
        done[j] = true;
        const std::size_t n = outputsOf(j);
        std::size_t partner = 0;
        for (std::size_t k = j + 1; k < lanes && offsets[k] <= offsets[j] + 8; ++k)
            if (!done[k] && offsets[k] == offsets[j] + 8 && outputsOf(k) == n) partner = k;
        const float* rows[2] = {d.row(phases[j]), partner ? d.row(phases[partner]) : nullptr};
        if (partner && n == 4) runLanePair<16, 4>(d, rows, x + offsets[j], j, partner, out);
        else if (partner && n == 5) runLanePair<16, 5>(d, rows, x + offsets[j], j, partner, out);
        else {
            runLane(d, rows[0], x + offsets[j], j, count, out);
            continue;
        }
        done[partner] = true;
    }
}

// Outputs `up` apart share a phase, and so a row, with windows `down` frames apart: taking them
// four at a time loads each row block once for four outputs, which keeps the loop on the FMA
// units rather than the load ports.
PELL_AVX2 void runExactAvx2(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const std::uint64_t up = d.ratio.up;
    // 48 kHz (and 96 kHz to 32 kHz) to 16 kHz, the capture path's most common ratio.
    if (up == 1 && d.ratio.down == 3 && d.taps == 144) return runDecimatingAvx2<3, 18>(d, x, count, out);
    // Pairing pays only once every phase has a tile's worth of outputs; short chunks (the head of
    // a block, read through the scratch window) stay lane by lane.
    if (avx2PairsPhases(d) && count >= 4 * up) return runPairedAvx2(d, phase, x, count, out);
    const std::uint64_t lanes = count < up ? count : up;
    for (std::uint64_t j = 0; j < lanes; ++j) {
        runLane(d, d.row(phase), x, j, count, out);
        x += d.stepWhole;
        phase += d.stepPhase;
        if (phase >= up) {
            phase -= up;
            ++x;
        }
    }
}

void runBlendedAvx2(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    runBlendedByDot2(dot2Avx2, d, phase, x, count, out);
}

// Half-band row 1, outputs in lanes: lane l of chain q is the output whose window starts at
// x + 8q + l. Every lane sums the folded pairs in order in one FMA chain, as foldedSum does.
template <int Chains>
PELL_AVX2 __attribute__((always_inline)) inline void foldedSums(const float* h, const float* x, std::uint32_t taps, __m256* sums) {
    for (int q = 0; q < Chains; ++q) sums[q] = _mm256_setzero_ps();
    for (std::uint32_t j = 0; j < taps / 2; ++j) {
        const __m256 c = _mm256_broadcast_ss(h + j);
        for (int q = 0; q < Chains; ++q) {
            const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(x + 8 * q + j), _mm256_loadu_ps(x + 8 * q + taps - 1 - j));
            sums[q] = _mm256_fmadd_ps(c, pair, sums[q]);
        }
    }
}

// One output of the same chain, for the lanes left over.
PELL_AVX2 inline float foldedSum(const float* h, const float* x, std::uint32_t taps) {
    __m128 sum = _mm_setzero_ps();
    for (std::uint32_t j = 0; j < taps / 2; ++j)
        sum = _mm_fmadd_ss(_mm_set_ss(h[j]), _mm_add_ss(_mm_set_ss(x[j]), _mm_set_ss(x[taps - 1 - j])), sum);
    return _mm_cvtss_f32(sum);
}

// Stores eight pairs (a[i], b[i]) as sixteen outputs in order.
PELL_AVX2 inline void storePairs(__m256 a, __m256 b, float* out) {
    const __m256 lo = _mm256_unpacklo_ps(a, b), hi = _mm256_unpackhi_ps(a, b);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// The outputs of a chunk go in pairs: pair i is (copy, sum) from phase 0 or (sum, copy) from
// phase 1, the sum's window at x + i and the copy at x[i + phase + taps / 2 - 1].
PELL_AVX2 void runHalfBandAvx2(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const std::uint32_t taps = d.taps;
    const float* h = d.row(1);
    const float* copies = x + phase + taps / 2 - 1;
    const std::size_t pairs = count / 2;
    std::size_t i = 0;
    for (; i + 32 <= pairs; i += 32) {
        __m256 sums[4];
        foldedSums<4>(h, x + i, taps, sums);
        for (int q = 0; q < 4; ++q) {
            const __m256 copy = _mm256_loadu_ps(copies + i + 8 * q);
            if (phase == 0) storePairs(copy, sums[q], out + 2 * (i + 8 * q));
            else storePairs(sums[q], copy, out + 2 * (i + 8 * q));
        }
    }
    for (; i + 8 <= pairs; i += 8) {
        __m256 sum;
        foldedSums<1>(h, x + i, taps, &sum);
        const __m256 copy = _mm256_loadu_ps(copies + i);
        if (phase == 0) storePairs(copy, sum, out + 2 * i);
        else storePairs(sum, copy, out + 2 * i);
    }
    for (; i < pairs; ++i) {
        const float sum = foldedSum(h, x + i, taps);
        out[2 * i + 1 - phase] = sum;
        out[2 * i + phase] = copies[i];
    }
    if (count % 2) out[count - 1] = phase == 0 ? copies[pairs] : foldedSum(h, x + pairs, taps);
}

// Outputs with a row each, four at a time in eight chains: each output's two chains and reduction
// are dotAvx2's.
PELL_AVX2 void runRowsAvx2(const FilterDesign& d, std::uint64_t phase, Step step, const float* x, std::size_t count,
                           float* out) {
    const std::uint64_t up = d.ratio.up;
    const std::uint32_t taps = d.taps;
    auto next = [&]() {
        const float* w = x;
        x += step.whole;
        phase += step.phase;
        if (phase >= up) {
            phase -= up;
            ++x;
        }
        return w;
    };
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const float* h[4];
        const float* w[4];
        for (int r = 0; r < 4; ++r) {
            h[r] = d.row(phase);
            w[r] = next();
        }
        __m256 a0[4], a1[4];
        for (int r = 0; r < 4; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
        std::uint32_t i = 0;
        for (; i + 16 <= taps; i += 16)
            for (int r = 0; r < 4; ++r) {
                a0[r] = _mm256_fmadd_ps(_mm256_load_ps(h[r] + i), _mm256_loadu_ps(w[r] + i), a0[r]);
                a1[r] = _mm256_fmadd_ps(_mm256_load_ps(h[r] + i + 8), _mm256_loadu_ps(w[r] + i + 8), a1[r]);
            }
        if (i < taps)
            for (int r = 0; r < 4; ++r) a0[r] = _mm256_fmadd_ps(_mm256_load_ps(h[r] + i), _mm256_loadu_ps(w[r] + i), a0[r]);
        reduce4(_mm256_add_ps(a0[0], a1[0]), _mm256_add_ps(a0[1], a1[1]), _mm256_add_ps(a0[2], a1[2]),
                _mm256_add_ps(a0[3], a1[3]), out + k);
    }
    for (; k < count; ++k) {
        const float* h = d.row(phase);
        out[k] = dotAvx2(h, next(), taps);
    }
}

// One group of outputs in lanes, Vectors vectors of eight under one row pair: lane l of chain c
// sums taps c, c + Ways, ... of its output. Each coefficient is broadcast once for all the vectors.
template <std::uint32_t Ways, int Vectors>
PELL_AVX2 __attribute__((always_inline)) inline void laneGroupAvx2(const float* h, const float* dh, std::uint32_t perWay,
                                                                    const float* const* x, const __m256* t, std::size_t n,
                                                                    float* out) {
    __m256 a0[Vectors][Ways], a1[Vectors][Ways];
    for (int v = 0; v < Vectors; ++v)
        for (std::uint32_t c = 0; c < Ways; ++c) a0[v][c] = a1[v][c] = _mm256_setzero_ps();
    for (std::uint32_t i = 0; i < perWay; ++i, h += Ways, dh += Ways)
        for (std::uint32_t c = 0; c < Ways; ++c) {
            const __m256 hc = _mm256_broadcast_ss(h + c), dc = _mm256_broadcast_ss(dh + c);
            for (int v = 0; v < Vectors; ++v) {
                const __m256 in = loadOnce(x[c] + i + 8 * v);
                a0[v][c] = _mm256_fmadd_ps(hc, in, a0[v][c]);
                a1[v][c] = _mm256_fmadd_ps(dc, in, a1[v][c]);
            }
        }
    alignas(32) float lanes[8 * Vectors];
    for (int v = 0; v < Vectors; ++v) {
        __m256 y0 = a0[v][0], y1 = a1[v][0];
        for (std::uint32_t c = 1; c < Ways; ++c) {
            y0 = _mm256_add_ps(y0, a0[v][c]);
            y1 = _mm256_add_ps(y1, a1[v][c]);
        }
        _mm256_store_ps(lanes + 8 * v, _mm256_fmadd_ps(t[v], y1, y0));
    }
    std::copy_n(lanes, n, out);
}

// Outputs in lanes, up to sixteen a group (forEachLaneGroup). Lanes past a group's end read the
// split span's padding and are not stored.
template <std::uint32_t Ways>
PELL_AVX2 void inLanesAvx2(const FilterDesign& d, std::uint64_t phase, Step step, SplitSpan span, std::size_t window,
                           std::size_t count, float* out) {
    // Copies the stores to out cannot be taken to change.
    const std::uint32_t taps = d.taps, perWay = taps / Ways;
    const float* const rows = d.coefficients;
    const float* const differences = d.differences;
    const bool falls = step.whole + 1 == Ways;
    const __m256d delta = _mm256_set1_pd(falls ? double(step.phase) - double(d.ratio.up) : double(step.phase));
    const __m256d perPhase = _mm256_set1_pd(double(d.rows - 1) / double(d.ratio.up));
    const __m256d lanes4 = _mm256_set_pd(3, 2, 1, 0);
    std::size_t offsets[Ways][Ways];
    for (std::uint32_t r = 0; r < Ways; ++r)
        for (std::uint32_t c = 0; c < Ways; ++c) offsets[r][c] = (r + c) % Ways * span.length + (r + c) / Ways;
    forEachLaneGroup<16>(d, phase, step, window, count, [&](std::size_t k, std::size_t n, std::uint64_t row, std::uint64_t at,
                                                            std::size_t w) PELL_AVX2 {
        // Each lane's blend weight, as FilterDesign::blendAt takes it, four at a time.
        const __m256d r = _mm256_set1_pd(double(row));
        auto weights = [&](int from) PELL_AVX2 {
            const __m256d phases = _mm256_add_pd(_mm256_set1_pd(double(at)), _mm256_mul_pd(_mm256_add_pd(lanes4, _mm256_set1_pd(from)), delta));
            return _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(phases, perPhase), r));
        };
        const float* x[Ways];
        for (std::uint32_t c = 0; c < Ways; ++c) x[c] = span.data + offsets[w % Ways][c] + w / Ways;
        const float* h = rows + row * taps;
        const float* dh = differences + row * taps;
        if (n > 8) {
            const __m256 t[2] = {_mm256_set_m128(weights(4), weights(0)), _mm256_set_m128(weights(12), weights(8))};
            laneGroupAvx2<Ways, 2>(h, dh, perWay, x, t, n, out + k);
        } else {
            const __m256 t[1] = {_mm256_set_m128(weights(4), weights(0))};
            laneGroupAvx2<Ways, 1>(h, dh, perWay, x, t, n, out + k);
        }
    });
}

PELL_AVX2 void runInLanesAvx2(const FilterDesign& d, std::uint64_t phase, Step step, SplitSpan span, std::size_t window,
                              std::size_t count, float* out) {
    if (d.laneStride == 3) return inLanesAvx2<3>(d, phase, step, span, window, count, out);
    portableKernels().runInLanes(d, phase, step, span, window, count, out);
}

// Half-band decimation, outputs in lanes: lane l of chain q is output 8q + l, one chain over the
// folded pairs of even mid frames in order, as foldedSum sums one.
PELL_AVX2 void runHalvingAvx2(const FilterDesign& halver, const float* even, const float* odd, std::size_t count, float* out) {
    const std::uint32_t taps = halver.taps;
    const float* h = halver.row(1);
    const __m256 half = _mm256_set1_ps(0.5f);
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        __m256 sums[4];
        foldedSums<4>(h, even + k, taps, sums);
        for (int q = 0; q < 4; ++q)
            _mm256_storeu_ps(out + k + 8 * q, _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(odd + k + 8 * q), sums[q]), half));
    }
    for (; k + 8 <= count; k += 8) {
        __m256 sum;
        foldedSums<1>(h, even + k, taps, &sum);
        _mm256_storeu_ps(out + k, _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(odd + k), sum), half));
    }
    for (; k < count; ++k) out[k] = (odd[k] + foldedSum(h, even + k, taps)) * 0.5f;
}

PELL_AVX2 void toInt16Avx2(const float* in, std::size_t count, std::int16_t* out) {
    const __m256 scale = _mm256_set1_ps(32768.0f), lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256 a = _mm256_mul_ps(_mm256_loadu_ps(in + i), scale);
        __m256 b = _mm256_mul_ps(_mm256_loadu_ps(in + i + 8), scale);
        // NaN compares unordered with itself: mask it to 0 before the clamp (max/min would pass it on).
        a = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));
        b = _mm256_and_ps(b, _mm256_cmp_ps(b, b, _CMP_ORD_Q));
        a = _mm256_min_ps(_mm256_max_ps(a, lo), hi);
        b = _mm256_min_ps(_mm256_max_ps(b, lo), hi);
        const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    for (; i < count; ++i) out[i] = floatToInt16(in[i]);
}

}  // namespace

bool avx2PairsPhases(const FilterDesign& d) { return d.ratio.up == kPairedPhases && d.ratio.down == 441 && d.taps == 128; }

bool avx2Tiles(const FilterDesign& d) {
    return avx2PairsPhases(d) || d.ratio == RateRatio{1, 3} || d.ratio == RateRatio{320, 441};
}

const Kernels* avx2Kernels() {
    static const Kernels k{"avx2-fma",  runExactAvx2,   runBlendedAvx2,      runHalfBandAvx2, toInt16Avx2,
                           runRowsAvx2, runInLanesAvx2, splitFramesPortable, runHalvingAvx2};
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported ? &k : nullptr;
}

}  // namespace av::resample

#else

namespace av::resample {
bool avx2PairsPhases(const FilterDesign&) { return false; }
bool avx2Tiles(const FilterDesign&) { return false; }
const Kernels* avx2Kernels() { return nullptr; }
}  // namespace av::resample

#endif
