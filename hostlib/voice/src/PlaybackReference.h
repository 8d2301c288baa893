#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "av/AVAudioPCMBuffer.h"
#include "av/ConversionTimeline.h"
#include "pell/voice/VoiceStage.h"

namespace pell::voice {

// The playback reference on its way from the host's playback thread to the frame thread: mixed to
// mono, converted to the recording's rate with the platform's converter, and queued in a
// lock-free single-producer single-consumer ring. A full ring drops what does not fit and counts
// it; the canceller then misses that stretch of echo, and the host learns it from the count.
class PlaybackReference {
public:
    PlaybackReference(int captureRate, std::size_t capacitySamples);

    // Playback thread. Allocates only when the playback rate differs from the last one.
    VoiceError feed(std::span<const std::int16_t> interleaved, int rate, int channels);
    // Frame thread. Fills one chunk when a whole chunk is queued.
    bool pop(std::int16_t* chunk, std::size_t samples);
    // Frame thread. Samples queued and not yet popped.
    std::size_t queued() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed); }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // How far conversion delays the reference, in ms of the recording (0 at the recording's rate).
    int conversionLagMs() const { return lagMs_.load(std::memory_order_relaxed); }

private:
    // Input frames converted at once; longer feeds go through in pieces.
    static constexpr std::size_t kPieceFrames = 4096;

    struct Conversion {
        av::AVAudioFormatRef inputFormat;
        av::AVAudioFormatRef outputFormat;
        av::ConversionTimeline timeline;
        av::AVAudioPCMBufferRef history;  // the last priming frames of input before the next piece
        av::AVAudioPCMBufferRef output;
    };

    bool prepare(int rate);
    void convertPiece(std::size_t frames);
    void push(const std::int16_t* samples, std::size_t count);

    const int captureRate_;
    av::AVAudioPCMBufferRef input_;  // mono int16 at the playback rate, kPieceFrames
    std::optional<Conversion> conversion_;
    int rate_ = 0;

    std::vector<std::int16_t> ring_;
    const std::size_t mask_;
    std::atomic<std::size_t> head_{0};  // written by the playback thread
    std::atomic<std::size_t> tail_{0};  // written by the frame thread
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<int> lagMs_{0};
};

}  // namespace pell::voice
