#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

namespace av {

// A lock-free single-producer single-consumer ring of multi-channel float frames, stored
// interleaved. The producer is the device's real-time callback: write() never allocates, locks or
// blocks; frames that do not fit are dropped and counted. The consumer is the capture thread.
// Storage is allocated once, by the constructor.
class SpscRing {
public:
    SpscRing(std::size_t frames, std::uint32_t channels)
        : channels_(channels ? channels : 1), capacity_(std::max<std::size_t>(1, frames)), samples_(new float[capacity_ * channels_]()) {}

    std::size_t capacityFrames() const { return capacity_; }
    std::uint32_t channelCount() const { return channels_; }

    // Producer side. Copies as many frames as fit from planar channel arrays; returns them.
    std::size_t write(const float* const* planar, std::size_t frames) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t accepted = std::min(frames, capacity_ - (head - tail));
        forEachRun(head, accepted, [&](std::size_t slot, std::size_t from, std::size_t count) {
            float* out = &samples_[slot * channels_];
            if (channels_ == 1) {
                std::memcpy(out, planar[0] + from, count * sizeof(float));
                return;
            }
            for (std::size_t i = 0; i < count; ++i, out += channels_)
                for (std::uint32_t c = 0; c < channels_; ++c) out[c] = planar[c][from + i];
        });
        head_.store(head + accepted, std::memory_order_release);
        if (accepted < frames) dropped_.fetch_add(frames - accepted, std::memory_order_relaxed);
        return accepted;
    }

    // Producer side. As write(), from frames whose channels are interleaved, as the ring stores
    // them: a copy, no transposition.
    std::size_t writeInterleaved(const float* interleaved, std::size_t frames) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t accepted = std::min(frames, capacity_ - (head - tail));
        forEachRun(head, accepted, [&](std::size_t slot, std::size_t from, std::size_t count) {
            std::memcpy(&samples_[slot * channels_], interleaved + from * channels_, count * channels_ * sizeof(float));
        });
        head_.store(head + accepted, std::memory_order_release);
        if (accepted < frames) dropped_.fetch_add(frames - accepted, std::memory_order_relaxed);
        return accepted;
    }

    // Consumer side. Frames ready to read.
    std::size_t available() const noexcept {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
    }

    // Consumer side. Moves up to frames frames into planar channel arrays; returns them.
    std::size_t read(float* const* planar, std::size_t frames) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t taken = std::min(frames, head_.load(std::memory_order_acquire) - tail);
        forEachRun(tail, taken, [&](std::size_t slot, std::size_t from, std::size_t count) {
            const float* in = &samples_[slot * channels_];
            if (channels_ == 1) {
                std::memcpy(planar[0] + from, in, count * sizeof(float));
                return;
            }
            for (std::size_t i = 0; i < count; ++i, in += channels_)
                for (std::uint32_t c = 0; c < channels_; ++c) planar[c][from + i] = in[c];
        });
        tail_.store(tail + taken, std::memory_order_release);
        return taken;
    }

    // Frames dropped because the ring was full, since it was made.
    std::uint64_t droppedFrames() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    // Calls copy(slot, from, count) for the one or two runs of slots that frames starting at the
    // free-running position start take, split where the ring wraps; from counts frames copied
    // before the run.
    // The capacity is what was asked for, not rounded up to a power of two: the whole ring is
    // written round every few seconds, so every frame of it is resident. (The positions are 64-bit
    // and wrap, where a modulo that is no power of two would jump, after millions of years.)
    template <class Copy>
    void forEachRun(std::size_t start, std::size_t frames, Copy copy) const noexcept {
        const std::size_t slot = start % capacity_;
        const std::size_t first = std::min(frames, capacity_ - slot);
        if (first > 0) copy(slot, 0, first);
        if (first < frames) copy(0, first, frames - first);
    }

    const std::uint32_t channels_;
    const std::size_t capacity_;
    std::unique_ptr<float[]> samples_;
    // Free-running counters; their difference is the fill. Apart, so the two sides don't share a line.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

// The engine's block size: the whole number of 10 ms periods nearest the requested size that is
// whole frames (at least one such run), so that every block converts to a whole number of frames
// at any output rate that is a multiple of 100 Hz. Rates whose shortest such run is longer than
// 100 ms, and rates that are not whole hertz, take the requested size.
inline std::uint32_t tapBlockFrames(double sampleRate, std::uint32_t requestedFrames) {
    const std::uint32_t requested = requestedFrames ? requestedFrames : 1;
    constexpr double kWholeRateLimit = 4294967296.0;
    if (!(sampleRate >= 1.0) || sampleRate >= kWholeRateLimit || sampleRate != std::floor(sampleRate)) return requested;
    // The shortest run of whole 10 ms periods that is whole frames: 480 frames at 48 kHz, 441 at
    // 44.1, 22.05 and 11.025 kHz. Where it is longer than 100 ms (44 056 Hz: 11 014 frames,
    // 47 999 Hz: 479 990) the request stands: the tap keeps blocks of any length exact.
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    const std::uint64_t run = rate / std::gcd(rate, std::uint64_t{100});
    if (10 * run > rate) return requested;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (requested + run / 2) / run) * run);
}

}  // namespace av
