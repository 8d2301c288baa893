#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace av {

// When a frame of the ring was captured: the device thread notes, with each delivery, how many
// frames the ring had taken before it and when the delivery's first frame was captured; the
// capture thread reads the latest note to time the block it cuts.
//
// A sequence lock of atomics: the writer (the real-time callback) never waits and never
// allocates; a reader that meets a write in progress tries again a few times and otherwise
// keeps the note it had.
class CaptureTimeAnchor {
public:
    struct Note {
        std::uint64_t framesBefore = 0;
        std::int64_t capturedAtNs = 0;
    };

    // Device thread only.
    void note(std::uint64_t framesBefore, std::int64_t capturedAtNs) noexcept {
        const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
        sequence_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        framesBefore_.store(framesBefore, std::memory_order_relaxed);
        capturedAtNs_.store(capturedAtNs, std::memory_order_relaxed);
        sequence_.store(s + 2, std::memory_order_release);
    }

    // Capture thread. Nothing before the first note, or while every try met a write.
    std::optional<Note> latest() const noexcept {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            if (before == 0) return std::nullopt;
            if (before & 1u) continue;
            Note n{framesBefore_.load(std::memory_order_relaxed), capturedAtNs_.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) return n;
        }
        return std::nullopt;
    }

    // Before a device starts, with no delivery under way.
    void reset() noexcept { sequence_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::uint64_t> framesBefore_{0};
    std::atomic<std::int64_t> capturedAtNs_{0};
};

}  // namespace av
