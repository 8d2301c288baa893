// Built for every x86-64 target without -mavx2: each function carries its own target attribute
// and runs only after the CPU has been asked, so the binary stays runnable on older machines.
#include "resample/Kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELL_AVX2 __attribute__((target("avx2,fma")))

namespace av::resample {
namespace {

PELL_AVX2 inline float reduce1(__m256 a0, __m256 a1) {
    const __m256 s = _mm256_add_ps(a0, a1);
    const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 h2 = _mm_hadd_ps(h4, h4);
    return _mm_cvtss_f32(_mm_hadd_ps(h2, h2));
}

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

// Outputs `up` apart share a phase, and so a row, with windows `down` frames apart: taking them
// four at a time loads each row block once for four outputs, which keeps the loop on the FMA
// units rather than the load ports.
PELL_AVX2 void runExactAvx2(const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const std::uint32_t taps = d.taps;
    const std::uint64_t up = d.ratio.up, down = d.ratio.down, whole = d.stepWhole, step = d.stepPhase;
    const std::uint64_t lanes = count < up ? count : up;
    for (std::uint64_t j = 0; j < lanes; ++j) {
        const float* h = d.row(phase);
        const float* w = x;
        std::size_t m = j;
        for (; m + 3 * up < count; m += 4 * up, w += 4 * down) {
            float r[4];
            dot4Shared(h, w, w + down, w + 2 * down, w + 3 * down, taps, r);
            out[m] = r[0];
            out[m + up] = r[1];
            out[m + 2 * up] = r[2];
            out[m + 3 * up] = r[3];
        }
        for (; m < count; m += up, w += down) out[m] = dotAvx2(h, w, taps);
        x += whole;
        phase += step;
        if (phase >= up) {
            phase -= up;
            ++x;
        }
    }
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

const Kernels* avx2Kernels() {
    static const Kernels k{"avx2-fma", runExactAvx2, dotAvx2, toInt16Avx2};
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported ? &k : nullptr;
}

}  // namespace av::resample

#else

namespace av::resample {
const Kernels* avx2Kernels() { return nullptr; }
}  // namespace av::resample

#endif
