/*
 * Selects the process-wide table of inner loops and holds two loops that tables can share. The
 * first activeKernels() call caches its choice in gActive, which setActiveKernels() can replace.
 * The blended loop borrows the calling table's dot2.
 */
#include "resample/Kernels.h"

#include <algorithm>
#include <atomic>

namespace av::resample {
namespace {

const Kernels& chooseKernels() {
    if (const Kernels* avx512 = avx512Kernels()) return *avx512;
    if (const Kernels* avx2 = avx2Kernels()) return *avx2;
    return portableKernels();
}

std::atomic<const Kernels*> gActive{nullptr};

}  // namespace

const Kernels& activeKernels() {
    const Kernels* k = gActive.load(std::memory_order_acquire);
    if (k) return *k;
    const Kernels* chosen = &chooseKernels();
    gActive.store(chosen, std::memory_order_release);
    return *chosen;
}

void setActiveKernels(const Kernels& kernels) { gActive.store(&kernels, std::memory_order_release); }

void runBlendedByDot2(Dot2 dot2, const FilterDesign& d, std::uint64_t phase, const float* x, std::size_t count, float* out) {
    const double rowsPerPhase = double(d.rows - 1) / double(d.ratio.up);
    for (std::size_t k = 0; k < count; ++k) {
        // With 513 rows and up = 2048, phase 6 gives position 1.5: rows 1 and 2, t = 0.5. Keeping
        // phase below up leaves row r + 1 inside the table.
        const double position = double(phase) * rowsPerPhase;
        const auto r = static_cast<std::uint64_t>(position);
        const float t = static_cast<float>(position - double(r));
        float y[2];
        dot2(d.row(r), d.row(r + 1), x, d.taps, y);
        out[k] = y[0] + t * (y[1] - y[0]);
        x += d.stepWhole;
        phase += d.stepPhase;
        // One subtraction is enough, since stepPhase is down % up and so below up.
        if (phase >= d.ratio.up) {
            phase -= d.ratio.up;
            ++x;
        }
    }
}

void splitFramesPortable(const float* frames, std::size_t count, std::uint32_t ways, float* streams, std::size_t length) {
    for (std::uint32_t s = 0; s < ways; ++s) {
        float* stream = streams + s * length;
        std::size_t i = 0;
        for (std::size_t f = s; f < count; f += ways) stream[i++] = frames[f];
        // Needs length >= ceil(count / ways): 7 frames in 3 ways of 4 give stream 1 frames 1, 4,
        // 0, 0.
        std::fill(stream + i, stream + length, 0.0f);
    }
}

}  // namespace av::resample
