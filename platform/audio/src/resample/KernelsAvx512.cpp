// Built for every x86-64 target without -mavx512f: each function carries its own target attribute
// and runs only after the CPU has been asked, so the binary stays runnable on older machines.
//
// Sixteen lanes a vector and thirty-two registers. Every output is one chain of FMAs over its
// row's blocks of sixteen taps in order (the last block masked to eight where the taps are an odd
// multiple of eight), reduced by one fixed tree: lanes l and l + 8, then l and l + 4, l and l + 2,
// 0 and 1. Outputs are grouped only to share loads and fill the FMA pipes; whichever group computes
// an output, it is the same sequence of operations, so chunk and block boundaries change no frame.
// The order of summation differs from the AVX2 and portable paths: within one 16-bit step of them.
#include "resample/Kernels.h"

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 takes the self-initialised placeholder inside its own AVX-512 intrinsics for a maybe
// uninitialised read (its bug 105593, fixed in 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <algorithm>

#include "resample/LaneGroups.h"

#define PELL_AVX512 __attribute__((target("avx512f,avx2,fma")))
// The inner kernels are inlined into their loops: called, short filters (48 taps at 8 kHz to
// 16 kHz) spend more on the call and on passing sums through memory than on the products.
#define PELL_AVX512_INLINE PELL_AVX512 __attribute__((always_inline)) inline

namespace av::resample {
namespace {

// The blocks of one row: whole blocks of sixteen, then the mask of a last half block (0 if none).
struct Blocks {
    std::uint32_t whole;
    __mmask16 tail;
};
inline Blocks blocksOf(std::uint32_t taps) { return {taps / 16, static_cast<__mmask16>(taps % 16 ? 0x00FF : 0)}; }

PELL_AVX512 inline __m512 load(const float* p) { return _mm512_loadu_ps(p); }
// The half block past the row's last whole one; lanes 8-15 read nothing and are zero.
PELL_AVX512 inline __m512 loadTail(const float* p, __mmask16 tail) { return _mm512_maskz_loadu_ps(tail, p); }

// An input block for two FMAs, loaded once: as a memory operand folded into each the compiler
// would load it twice, and the loads (split across cache lines at most window offsets) are what
// bounds these loops.
PELL_AVX512 __attribute__((always_inline)) inline __m512 loadOnce(const float* p, __mmask16 lanes) {
    if (lanes == 0xFFFF) {
        __m512 v;
        __asm__ volatile("vmovups %1, %0" : "=v"(v) : "m"(*reinterpret_cast<const __m512*>(p)));
        return v;
    }
    return _mm512_maskz_loadu_ps(lanes, p);
}

// The fixed tree, for one output.
PELL_AVX512 inline float reduce1(__m512 v) {
    const __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

// The same tree for four outputs at once: each lane pairs the same sums as reduce1 does.
PELL_AVX512 inline void reduce4(__m512 a, __m512 b, __m512 c, __m512 d, float* out) {
    // Lanes 0-7: a[l] + a[l + 8]; 8-15: b's. Likewise c and d.
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
    // Quarters a0-3, a4-7, b0-3, b4-7 and c's, d's: each quarter of s4 is one output's l + (l + 4).
    const __m512 s4 = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    // Quarter q holds output q's four sums: (0 + 2, 1 + 3), then their sum.
    const __m512 s2 = _mm512_add_ps(s4, _mm512_permute_ps(s4, 0x4E));
    const __m512 s1 = _mm512_add_ps(s2, _mm512_permute_ps(s2, 0xB1));
    const __m512i firsts = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 8, 4, 0);
    _mm_storeu_ps(out, _mm512_castps512_ps128(_mm512_permutexvar_ps(firsts, s1)));
}

PELL_AVX512_INLINE float dot512(const float* h, const float* x, std::uint32_t taps) {
    const Blocks b = blocksOf(taps);
    __m512 a = _mm512_setzero_ps();
    std::uint32_t i = 0;
    for (; i < 16 * b.whole; i += 16) a = _mm512_fmadd_ps(load(h + i), load(x + i), a);
    if (b.tail) a = _mm512_fmadd_ps(loadTail(h + i, b.tail), loadTail(x + i, b.tail), a);
    return reduce1(a);
}

// Eight outputs under one row, windows `stride` frames apart: each row block is loaded once for
// eight outputs, and eight chains keep both FMA pipes busy.
PELL_AVX512_INLINE void dot8SharedRow(const float* h, const float* w, std::size_t stride, std::uint32_t taps, float* out) {
    const Blocks b = blocksOf(taps);
    const float* x[8];
    for (int r = 0; r < 8; ++r) x[r] = w + r * stride;
    __m512 a[8];
    for (auto& v : a) v = _mm512_setzero_ps();
    std::uint32_t i = 0;
    for (; i < 16 * b.whole; i += 16) {
        const __m512 hv = load(h + i);
        for (int r = 0; r < 8; ++r) a[r] = _mm512_fmadd_ps(hv, load(x[r] + i), a[r]);
    }
    if (b.tail) {
        const __m512 hv = loadTail(h + i, b.tail);
        for (int r = 0; r < 8; ++r) a[r] = _mm512_fmadd_ps(hv, loadTail(x[r] + i, b.tail), a[r]);
    }
    reduce4(a[0], a[1], a[2], a[3], out);
    reduce4(a[4], a[5], a[6], a[7], out + 4);
}

// Four outputs under one row.
PELL_AVX512_INLINE void dot4SharedRow(const float* h, const float* w, std::size_t stride, std::uint32_t taps, float* out) {
    const Blocks b = blocksOf(taps);
    const float *x0 = w, *x1 = w + stride, *x2 = w + 2 * stride, *x3 = w + 3 * stride;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::uint32_t i = 0;
    for (; i < 16 * b.whole; i += 16) {
        const __m512 hv = load(h + i);
        a0 = _mm512_fmadd_ps(hv, load(x0 + i), a0);
        a1 = _mm512_fmadd_ps(hv, load(x1 + i), a1);
        a2 = _mm512_fmadd_ps(hv, load(x2 + i), a2);
        a3 = _mm512_fmadd_ps(hv, load(x3 + i), a3);
    }
    if (b.tail) {
        const __m512 hv = loadTail(h + i, b.tail);
        a0 = _mm512_fmadd_ps(hv, loadTail(x0 + i, b.tail), a0);
        a1 = _mm512_fmadd_ps(hv, loadTail(x1 + i, b.tail), a1);
        a2 = _mm512_fmadd_ps(hv, loadTail(x2 + i, b.tail), a2);
        a3 = _mm512_fmadd_ps(hv, loadTail(x3 + i, b.tail), a3);
    }
    reduce4(a0, a1, a2, a3, out);
}

// Four outputs, each with its own row and window: four chains, no shared loads.
PELL_AVX512_INLINE void dot4(const float* const* h, const float* const* x, std::uint32_t taps, float* out) {
    const Blocks b = blocksOf(taps);
    const float *h0 = h[0], *h1 = h[1], *h2 = h[2], *h3 = h[3];
    const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::uint32_t i = 0;
    for (; i < 16 * b.whole; i += 16) {
        a0 = _mm512_fmadd_ps(load(h0 + i), load(x0 + i), a0);
        a1 = _mm512_fmadd_ps(load(h1 + i), load(x1 + i), a1);
        a2 = _mm512_fmadd_ps(load(h2 + i), load(x2 + i), a2);
        a3 = _mm512_fmadd_ps(load(h3 + i), load(x3 + i), a3);
    }
    if (b.tail) {
        a0 = _mm512_fmadd_ps(loadTail(h0 + i, b.tail), loadTail(x0 + i, b.tail), a0);
        a1 = _mm512_fmadd_ps(loadTail(h1 + i, b.tail), loadTail(x1 + i, b.tail), a1);
        a2 = _mm512_fmadd_ps(loadTail(h2 + i, b.tail), loadTail(x2 + i, b.tail), a2);
        a3 = _mm512_fmadd_ps(loadTail(h3 + i, b.tail), loadTail(x3 + i, b.tail), a3);
    }
    reduce4(a0, a1, a2, a3, out);
}

// Outputs that share no row are gathered four at a time; fewer than four go one by one.
struct Pending {
    const float* rows[4];
    const float* windows[4];
    std::size_t at[4];
    int n = 0;

    PELL_AVX512 void add(const float* h, const float* x, std::size_t index, std::uint32_t taps, float* out) {
        rows[n] = h;
        windows[n] = x;
        at[n] = index;
        if (++n < 4) return;
        float r[4];
        dot4(rows, windows, taps, r);
        for (int i = 0; i < 4; ++i) out[at[i]] = r[i];
        n = 0;
    }
    PELL_AVX512 void flush(std::uint32_t taps, float* out) {
        for (int i = 0; i < n; ++i) out[at[i]] = dot512(rows[i], windows[i], taps);
        n = 0;
    }
};

// The outputs m, m + up, ... of one phase (row h, first window w): eight, then four at a time
// under one row load, the rest to `rest`.
PELL_AVX512_INLINE void runPhase(const FilterDesign& d, const float* h, const float* w, std::size_t m, std::size_t count,
                                 float* out, Pending& rest) {
    const std::size_t up = d.ratio.up, down = d.ratio.down;
    for (; m + 7 * up < count; m += 8 * up, w += 8 * down) {
        float r[8];
        dot8SharedRow(h, w, down, d.taps, r);
        for (std::size_t i = 0; i < 8; ++i) out[m + i * up] = r[i];
    }
    for (; m + 3 * up < count; m += 4 * up, w += 4 * down) {
        float r[4];
        dot4SharedRow(h, w, down, d.taps, r);
        for (std::size_t i = 0; i < 4; ++i) out[m + i * up] = r[i];
    }
    for (; m < count; m += up, w += down) rest.add(h, w, m, d.taps, out);
}

// A quarter of a 2048-frame capture block.
constexpr std::uint64_t kSharedRowFrames = 512;

// Outputs `up` apart share a phase, and so a row, with windows `down` frames apart. Each phase's
// outputs in the chunk go eight, then four, under one row load; what is left of every phase is
// gathered four at a time. The phases are taken in the order their rows lie in memory, so that
// where the table is larger than the first-level cache (22.05 kHz: 92 kB) the prefetcher keeps
// ahead of the rows.
PELL_AVX512 void runExact512(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const std::uint64_t up = d.ratio.up;
    // A 512-bit load of a window at most offsets spans two cache lines, so where loads cannot be
    // shared the width does not pay, and the AVX2 table is faster: at 44.1 kHz, whose paired
    // tiles share input loads between phases, at 48 kHz to 16 kHz, whose tiles do too, at 22.05 kHz
    // to 16 kHz (avx2Tiles), and where a phase comes round less often than every kSharedRowFrames
    // input frames, so that a capture block has under four outputs a phase to share its row (24 kHz
    // to 12 345 Hz, 823:1600). Every chunk of such a design goes there, short ones too, so each
    // output is one table's sum.
    if (avx2Tiles(d) || d.ratio.down > kSharedRowFrames) return avx2Kernels()->runExact(d, phase, x, count, out);
    const std::size_t lanes = count < up ? count : static_cast<std::size_t>(up);
    Pending rest;
    if (up == 1) {
        if (lanes) runPhase(d, d.row(0), x, 0, count, out, rest);  // whole-number decimation: one phase
        rest.flush(d.taps, out);
        return;
    }
    // The lane (first output) of each phase in the chunk, and where its first window starts.
    constexpr std::uint16_t kNone = 0xFFFF;
    static_assert(kMaxExactPhases < kNone);
    std::uint16_t laneOfPhase[kMaxExactPhases];
    std::uint32_t offsetOfLane[kMaxExactPhases];
    std::fill(laneOfPhase, laneOfPhase + up, kNone);
    std::uint64_t offset = 0;
    for (std::size_t j = 0; j < lanes; ++j) {
        laneOfPhase[phase] = static_cast<std::uint16_t>(j);
        offsetOfLane[j] = static_cast<std::uint32_t>(offset);
        offset += d.stepWhole;
        phase += d.stepPhase;
        if (phase >= up) {
            phase -= up;
            ++offset;
        }
    }
    for (std::size_t p = 0; p < up; ++p)
        if (const std::uint16_t j = laneOfPhase[p]; j != kNone) runPhase(d, d.row(p), x + offsetOfLane[j], j, count, out, rest);
    rest.flush(d.taps, out);
}

// Two neighbouring rows over four windows: the blended form's dot products, each row's chain kept
// as dot512 keeps it, and each input block loaded once for both rows.
struct BlendedSums {
    __m512 near[4], far[4];
};

PELL_AVX512 inline void blendedStep(BlendedSums& s, const float* const* h, const float* const* x, std::uint32_t taps,
                                    std::uint32_t i, __mmask16 lanes) {
    for (int r = 0; r < 4; ++r) {
        const __m512 v = loadOnce(x[r] + i, lanes);
        s.near[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, h[r] + i), v, s.near[r]);
        s.far[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, h[r] + taps + i), v, s.far[r]);
    }
}

PELL_AVX512_INLINE void dot4Blended(const float* const* h, const float* const* x, std::uint32_t taps, float* y0, float* y1) {
    const Blocks b = blocksOf(taps);
    BlendedSums s;
    for (int r = 0; r < 4; ++r) s.near[r] = s.far[r] = _mm512_setzero_ps();
    std::uint32_t i = 0;
    for (; i < 16 * b.whole; i += 16) blendedStep(s, h, x, taps, i, 0xFFFF);
    if (b.tail) blendedStep(s, h, x, taps, i, b.tail);
    reduce4(s.near[0], s.near[1], s.near[2], s.near[3], y0);
    reduce4(s.far[0], s.far[1], s.far[2], s.far[3], y1);
}

// N outputs whose phases fall between the same two rows: each row block is loaded once for all N.
template <int N>
PELL_AVX512_INLINE void dotBlendedSharedRows(const float* h, const float* const* x, std::uint32_t taps, float* y0, float* y1) {
    const Blocks b = blocksOf(taps);
    __m512 nearSums[N], farSums[N];
    for (int r = 0; r < N; ++r) nearSums[r] = farSums[r] = _mm512_setzero_ps();
    auto step = [&](std::uint32_t i, __mmask16 lanes) PELL_AVX512 {
        const __m512 h0 = _mm512_maskz_loadu_ps(lanes, h + i), h1 = _mm512_maskz_loadu_ps(lanes, h + taps + i);
        for (int r = 0; r < N; ++r) {
            const __m512 v = loadOnce(x[r] + i, lanes);
            nearSums[r] = _mm512_fmadd_ps(h0, v, nearSums[r]);
            farSums[r] = _mm512_fmadd_ps(h1, v, farSums[r]);
        }
    };
    std::uint32_t i = 0;
    for (; i < 16 * b.whole; i += 16) step(i, 0xFFFF);
    if (b.tail) step(i, b.tail);
    for (int r = 0; r < N; r += 4) {
        reduce4(nearSums[r], nearSums[r + 1], nearSums[r + 2], nearSums[r + 3], y0 + r);
        reduce4(farSums[r], farSums[r + 1], farSums[r + 2], farSums[r + 3], y1 + r);
    }
}

// Blended phases: each output blends the dot products of the two tabulated rows around its
// phase. Neighbouring outputs mostly fall between the same two rows (at 47 999 Hz to 16 kHz the
// phase moves by one in 16 000 per output, 47 outputs a row), so eight or four at a time share
// the rows' loads; the rest go four at a time with their own rows. Each output is blended as
// runBlendedByDot2 blends it.
PELL_AVX512 void runBlended512(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const double rowsPerPhase = double(d.rows - 1) / double(d.ratio.up);
    std::size_t k = 0;
    while (k < count) {
        const float* rows[8];
        const float* windows[8];
        float t[8];
        const std::size_t n = count - k < 8 ? count - k : 8;
        for (std::size_t i = 0; i < n; ++i) {
            const double position = double(phase) * rowsPerPhase;
            const auto r = static_cast<std::uint64_t>(position);
            t[i] = static_cast<float>(position - double(r));
            rows[i] = d.row(r);
            windows[i] = x;
            x += d.stepWhole;
            phase += d.stepPhase;
            if (phase >= d.ratio.up) {
                phase -= d.ratio.up;
                ++x;
            }
        }
        auto shareRows = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from + 1; i < to; ++i)
                if (rows[i] != rows[from]) return false;
            return true;
        };
        float y0[8], y1[8];
        std::size_t done = 0;
        if (n == 8 && shareRows(0, 8)) {
            dotBlendedSharedRows<8>(rows[0], windows, d.taps, y0, y1);
            done = 8;
        }
        for (; done + 4 <= n; done += 4) {
            if (shareRows(done, done + 4)) dotBlendedSharedRows<4>(rows[done], windows + done, d.taps, y0 + done, y1 + done);
            else dot4Blended(rows + done, windows + done, d.taps, y0 + done, y1 + done);
        }
        for (; done < n; ++done) {
            y0[done] = dot512(rows[done], windows[done], d.taps);
            y1[done] = dot512(rows[done] + d.taps, windows[done], d.taps);
        }
        for (std::size_t i = 0; i < n; ++i) out[k + i] = y0[i] + t[i] * (y1[i] - y0[i]);
        k += n;
    }
}

// Half-band row 1, outputs in lanes: lane l of chain q is the output whose window starts at
// x + 16q + l, each lane one FMA chain over the folded pairs in order, as in the AVX2 table.
template <int Chains>
PELL_AVX512_INLINE void foldedSums(const float* h, const float* x, std::uint32_t taps, __m512* sums) {
    for (int q = 0; q < Chains; ++q) sums[q] = _mm512_setzero_ps();
    for (std::uint32_t j = 0; j < taps / 2; ++j) {
        const __m512 c = _mm512_set1_ps(h[j]);
        for (int q = 0; q < Chains; ++q) {
            const __m512 pair = _mm512_add_ps(load(x + 16 * q + j), load(x + 16 * q + taps - 1 - j));
            sums[q] = _mm512_fmadd_ps(c, pair, sums[q]);
        }
    }
}

// Stores sixteen pairs (a[i], b[i]) as thirty-two outputs in order.
PELL_AVX512 inline void storePairs(__m512 a, __m512 b, float* out) {
    const __m512i lo = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i hi = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
    _mm512_storeu_ps(out, _mm512_permutex2var_ps(a, lo, b));
    _mm512_storeu_ps(out + 16, _mm512_permutex2var_ps(a, hi, b));
}

// Sixty-four pairs at a time in four chains; what is left goes to the AVX2 table, whose lanes
// sum the same chain.
PELL_AVX512 void runHalfBand512(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const std::uint32_t taps = d.taps;
    const float* h = d.row(1);
    const float* copies = x + phase + taps / 2 - 1;
    const std::size_t pairs = count / 2;
    std::size_t i = 0;
    for (; i + 64 <= pairs; i += 64) {
        __m512 sums[4];
        foldedSums<4>(h, x + i, taps, sums);
        for (int q = 0; q < 4; ++q) {
            const __m512 copy = load(copies + i + 16 * q);
            if (phase == 0) storePairs(copy, sums[q], out + 2 * (i + 16 * q));
            else storePairs(sums[q], copy, out + 2 * (i + 16 * q));
        }
    }
    avx2Kernels()->runHalfBand(d, phase, x + i, count - 2 * i, out + 2 * i);
}

// The fixed tree for sixteen outputs at once, transposed: each level adds the lane pairs reduce1
// adds (l and l + 8, then l + 4, l + 2, l + 1), for all sixteen outputs in four vectors' work.
PELL_AVX512 inline void reduce16(const __m512* a, float* out) {
    __m512 b[8], c[4], e[2];
    // b[r]: lanes 0-7 output r's first level, 8-15 output r + 8's.
    for (int r = 0; r < 8; ++r)
        b[r] = _mm512_add_ps(_mm512_shuffle_f32x4(a[r], a[r + 8], 0x44), _mm512_shuffle_f32x4(a[r], a[r + 8], 0xEE));
    // c[r]: quarters r, r + 8, r + 4, r + 12.
    for (int r = 0; r < 4; ++r)
        c[r] = _mm512_add_ps(_mm512_shuffle_f32x4(b[r], b[r + 4], 0x88), _mm512_shuffle_f32x4(b[r], b[r + 4], 0xDD));
    // e[r]: in each quarter, c[r]'s pair of sums, then c[r + 2]'s.
    for (int r = 0; r < 2; ++r)
        e[r] = _mm512_add_ps(_mm512_shuffle_ps(c[r], c[r + 2], 0x44), _mm512_shuffle_ps(c[r], c[r + 2], 0xEE));
    // In each quarter: c[0]'s sum, c[2]'s, c[1]'s, c[3]'s; put back in output order.
    const __m512 sums = _mm512_add_ps(_mm512_shuffle_ps(e[0], e[1], 0x88), _mm512_shuffle_ps(e[0], e[1], 0xDD));
    const __m512i order = _mm512_set_epi32(15, 13, 14, 12, 7, 5, 6, 4, 11, 9, 10, 8, 3, 1, 2, 0);
    _mm512_storeu_ps(out, _mm512_permutexvar_ps(order, sums));
}


// Outputs with a row each: where the rows are two blocks long (823:1600), sixteen at a time
// (dot16); then four (dot4), then one by one (dot512). Each output is the same chain and tree
// whichever sums it (a product and a zero added with one rounding is the product).
PELL_AVX512 void runRows512(const FilterDesign& d, std::uint64_t phase, Step step, const float* x, std::size_t count,
                            float* out) {
    // Copies the stores to out cannot be taken to change.
    const std::uint64_t up = d.ratio.up;
    const float* const rows = d.coefficients;
    const std::size_t taps = d.taps;
    auto next = [&](const float*& h) {
        h = rows + phase * taps;
        const float* w = x;
        phase += step.phase;
        const bool carry = phase >= up;
        phase = carry ? phase - up : phase;
        x += step.whole + carry;
        return w;
    };
    std::size_t k = 0;
    // Sixteen outputs of two blocks each, every chain begun as soon as its row and window are known.
    if (taps == 32)
        for (; k + 16 <= count; k += 16) {
            __m512 a[16];
            for (int r = 0; r < 16; ++r) {
                const float* h;
                const float* w = next(h);
                a[r] = _mm512_fmadd_ps(load(h + 16), load(w + 16), _mm512_mul_ps(load(h), load(w)));
            }
            reduce16(a, out + k);
        }
    for (; k + 4 <= count; k += 4) {
        const float* h[4];
        const float* w[4];
        for (int r = 0; r < 4; ++r) w[r] = next(h[r]);
        dot4(h, w, d.taps, out + k);
    }
    for (; k < count; ++k) {
        const float* h;
        const float* w = next(h);
        out[k] = dot512(h, w, d.taps);
    }
}

// One group of outputs in lanes, Vectors vectors of sixteen under one row pair: lane l of chain c
// sums taps c, c + Ways, ... of its output, as the AVX2 table's lanes do. Each coefficient is
// broadcast once for all the vectors: a broadcast from memory costs a load, as a vector does, and
// loads are what bounds this loop.
template <std::uint32_t Ways, int Vectors>
PELL_AVX512_INLINE void laneGroup512(const float* h, const float* dh, std::uint32_t perWay, const float* const* x,
                                     const __mmask16* lanes, const __m512* t, float* out) {
    __m512 a0[Vectors][Ways], a1[Vectors][Ways];
    for (int v = 0; v < Vectors; ++v)
        for (std::uint32_t c = 0; c < Ways; ++c) a0[v][c] = a1[v][c] = _mm512_setzero_ps();
    for (std::uint32_t i = 0; i < perWay; ++i, h += Ways, dh += Ways)
        for (std::uint32_t c = 0; c < Ways; ++c) {
            const __m512 hc = _mm512_set1_ps(h[c]), dc = _mm512_set1_ps(dh[c]);
            for (int v = 0; v < Vectors; ++v) {
                const __m512 in = loadOnce(x[c] + i + 16 * v, lanes[v]);
                a0[v][c] = _mm512_fmadd_ps(hc, in, a0[v][c]);
                a1[v][c] = _mm512_fmadd_ps(dc, in, a1[v][c]);
            }
        }
    for (int v = 0; v < Vectors; ++v) {
        __m512 y0 = a0[v][0], y1 = a1[v][0];
        for (std::uint32_t c = 1; c < Ways; ++c) {
            y0 = _mm512_add_ps(y0, a0[v][c]);
            y1 = _mm512_add_ps(y1, a1[v][c]);
        }
        _mm512_mask_storeu_ps(out + 16 * v, lanes[v], _mm512_fmadd_ps(t[v], y1, y0));
    }
}

// Outputs in lanes, up to thirty-two a group (forEachLaneGroup), each vector of sixteen under a mask.
template <std::uint32_t Ways>
PELL_AVX512 void inLanes512(const FilterDesign& d, std::uint64_t phase, Step step, SplitSpan span, std::size_t window,
                            std::size_t count, float* out) {
    // Copies the stores to out cannot be taken to change.
    const std::uint32_t taps = d.taps, perWay = taps / Ways;
    const float* const rows = d.coefficients;
    const float* const differences = d.differences;
    const bool falls = step.whole + 1 == Ways;
    const __m512d delta = _mm512_set1_pd(falls ? double(step.phase) - double(d.ratio.up) : double(step.phase));
    const __m512d perPhase = _mm512_set1_pd(double(d.rows - 1) / double(d.ratio.up));
    const __m512d lanes8 = _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0);
    // Where stream c's frames start for a window at each residue.
    std::size_t offsets[Ways][Ways];
    for (std::uint32_t r = 0; r < Ways; ++r)
        for (std::uint32_t c = 0; c < Ways; ++c) offsets[r][c] = (r + c) % Ways * span.length + (r + c) / Ways;
    forEachLaneGroup<32>(d, phase, step, window, count, [&](std::size_t k, std::size_t n, std::uint64_t row, std::uint64_t at,
                                                             std::size_t w) PELL_AVX512 {
        // Each lane's blend weight, as FilterDesign::blendAt takes it, eight at a time.
        const __m512d r = _mm512_set1_pd(double(row));
        auto weights = [&](int from) PELL_AVX512 {
            const __m512d phases = _mm512_add_pd(_mm512_set1_pd(double(at)), _mm512_mul_pd(_mm512_add_pd(lanes8, _mm512_set1_pd(from)), delta));
            return _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_mul_pd(phases, perPhase), r));
        };
        auto sixteen = [&](int from) PELL_AVX512 {
            return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(weights(from))),
                                                       _mm256_castps_pd(weights(from + 8)), 1));
        };
        const float* x[Ways];
        for (std::uint32_t c = 0; c < Ways; ++c) x[c] = span.data + offsets[w % Ways][c] + w / Ways;
        const float* h = rows + row * taps;
        const float* dh = differences + row * taps;
        if (n > 16) {
            const __mmask16 lanes[2] = {0xFFFF, static_cast<__mmask16>((1u << (n - 16)) - 1)};
            const __m512 t[2] = {sixteen(0), sixteen(16)};
            laneGroup512<Ways, 2>(h, dh, perWay, x, lanes, t, out + k);
        } else {
            const __mmask16 lanes[1] = {static_cast<__mmask16>((1u << n) - 1)};
            const __m512 t[1] = {sixteen(0)};
            laneGroup512<Ways, 1>(h, dh, perWay, x, lanes, t, out + k);
        }
    });
}

PELL_AVX512 void runInLanes512(const FilterDesign& d, std::uint64_t phase, Step step, SplitSpan span, std::size_t window,
                               std::size_t count, float* out) {
    if (d.laneStride == 3) return inLanes512<3>(d, phase, step, span, window, count, out);
    avx2Kernels()->runInLanes(d, phase, step, span, window, count, out);
}

// Two streams of sixteen from each thirty-two frames.
PELL_AVX512 void splitInTwo512(const float* x, std::size_t count, float* streams, std::size_t length) {
    const __m512i evens = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odds = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    float* s0 = streams;
    float* s1 = streams + length;
    std::size_t i = 0, f = 0;
    for (; f + 32 <= count; f += 32, i += 16) {
        const __m512 v0 = _mm512_loadu_ps(x + f), v1 = _mm512_loadu_ps(x + f + 16);
        _mm512_storeu_ps(s0 + i, _mm512_permutex2var_ps(v0, evens, v1));
        _mm512_storeu_ps(s1 + i, _mm512_permutex2var_ps(v0, odds, v1));
    }
    for (std::uint32_t s = 0; s < 2; ++s) {
        float* stream = streams + s * length;
        std::size_t j = i;
        for (std::size_t g = f + s; g < count; g += 2) stream[j++] = x[g];
        std::fill(stream + j, stream + length, 0.0f);
    }
}

// Three streams of sixteen from each forty-eight frames.
PELL_AVX512 void splitFrames512(const float* x, std::size_t count, std::uint32_t ways, float* streams, std::size_t length) {
    if (ways == 2) return splitInTwo512(x, count, streams, length);
    if (ways != 3) return splitFramesPortable(x, count, ways, streams, length);
    // Frame 3i + s of a block of 48 is lane i of stream s: picked from the first two vectors, then
    // the third's lanes put in.
    std::size_t i = 0, f = 0;
    float* s0 = streams;
    float* s1 = streams + length;
    float* s2 = streams + 2 * length;
    const __m512i a0 = _mm512_set_epi32(0, 0, 0, 0, 0, 30, 27, 24, 21, 18, 15, 12, 9, 6, 3, 0);
    const __m512i a1 = _mm512_set_epi32(0, 0, 0, 0, 0, 31, 28, 25, 22, 19, 16, 13, 10, 7, 4, 1);
    const __m512i a2 = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 29, 26, 23, 20, 17, 14, 11, 8, 5, 2);
    const __m512i b0 = _mm512_set_epi32(29, 26, 23, 20, 17, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i b1 = _mm512_set_epi32(30, 27, 24, 21, 18, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i b2 = _mm512_set_epi32(31, 28, 25, 22, 19, 16, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (; f + 48 <= count; f += 48, i += 16) {
        const __m512 v0 = _mm512_loadu_ps(x + f), v1 = _mm512_loadu_ps(x + f + 16), v2 = _mm512_loadu_ps(x + f + 32);
        _mm512_storeu_ps(s0 + i, _mm512_permutex2var_ps(_mm512_permutex2var_ps(v0, a0, v1), b0, v2));
        _mm512_storeu_ps(s1 + i, _mm512_permutex2var_ps(_mm512_permutex2var_ps(v0, a1, v1), b1, v2));
        _mm512_storeu_ps(s2 + i, _mm512_permutex2var_ps(_mm512_permutex2var_ps(v0, a2, v1), b2, v2));
    }
    for (std::uint32_t s = 0; s < 3; ++s) {
        float* stream = streams + s * length;
        std::size_t j = i;
        for (std::size_t g = f + s; g < count; g += 3) stream[j++] = x[g];
        std::fill(stream + j, stream + length, 0.0f);
    }
}

// Half-band decimation, outputs in lanes: sixty-four at a time in four chains, then sixteen, the
// last of them under a mask. The AVX2 table's lanes sum the same chain.
PELL_AVX512 void runHalving512(const FilterDesign& halver, const float* even, const float* odd, std::size_t count, float* out) {
    const std::uint32_t taps = halver.taps;
    const float* h = halver.row(1);
    const __m512 half = _mm512_set1_ps(0.5f);
    std::size_t k = 0;
    for (; k + 64 <= count; k += 64) {
        __m512 sums[4];
        foldedSums<4>(h, even + k, taps, sums);
        for (int q = 0; q < 4; ++q)
            _mm512_storeu_ps(out + k + 16 * q, _mm512_mul_ps(_mm512_add_ps(load(odd + k + 16 * q), sums[q]), half));
    }
    for (; k < count; k += 16) {
        // The last outputs under a mask, their lanes' sums as any others'.
        const __mmask16 lanes = count - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (count - k)) - 1);
        __m512 sum = _mm512_setzero_ps();
        for (std::uint32_t j = 0; j < taps / 2; ++j) {
            const __m512 pair = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, even + k + j), _mm512_maskz_loadu_ps(lanes, even + k + taps - 1 - j));
            sum = _mm512_fmadd_ps(_mm512_set1_ps(h[j]), pair, sum);
        }
        _mm512_mask_storeu_ps(out + k, lanes, _mm512_mul_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(lanes, odd + k), sum), half));
    }
}

}  // namespace

const Kernels* avx512Kernels() {
    static const bool supported = __builtin_cpu_supports("avx512f") && avx2Kernels();
    if (!supported) return nullptr;
    // Rounding to 16 bits is bound by stores, not lanes: the AVX2 routine serves.
    static const Kernels k{"avx512",
                           runExact512,
                           runBlended512,
                           runHalfBand512,
                           avx2Kernels()->toInt16,
                           runRows512,
                           runInLanes512,
                           splitFrames512,
                           runHalving512};
    return &k;
}

}  // namespace av::resample

#else

namespace av::resample {
const Kernels* avx512Kernels() { return nullptr; }
}  // namespace av::resample

#endif
