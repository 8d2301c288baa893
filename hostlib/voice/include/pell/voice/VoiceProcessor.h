#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pell/Result.h"
#include "pell/host/FrameProcessor.h"
#include "pell/voice/VoiceStage.h"

namespace pell::voice {

// The voice stage as a recording's frame processor in the host library
// (pell::host::RecordingOptions::processor), for hosts that take their frames from it (the
// bindings). It runs on the capture thread: each frame's samples are processed and the frame
// then carries the processed copy (one buffer a frame, as the module makes its own frames);
// speech events go to onSpeech there, which must not block. With every feature that changes
// audio off, frames pass as they came.
class VoiceProcessor final : public pell::host::FrameProcessor {
public:
    using SpeechHandler = std::function<void(const SpeechEvent&)>;

    // Made before the start, at the rate the recording is asked for, so that a rate the stage
    // cannot process is refused with the stage's error (domain kVoiceErrorDomain, a VoiceError
    // code) before anything records.
    static pell::Result<std::shared_ptr<VoiceProcessor>> create(double sampleRate, const VoiceOptions& options,
                                                                SpeechHandler onSpeech = {});

    // Frames at another rate than the one it was made for pass untouched (and are counted).
    void begin(double sampleRate) override;
    void process(pell::host::Frame& frame) override;

    // The playback reference, from the host's playback thread (VoiceStage::feedPlayback).
    VoiceError feedPlayback(std::span<const std::int16_t> interleaved, int sampleRate, int channels) {
        return stage_->feedPlayback(interleaved, sampleRate, channels);
    }
    // Frames passed untouched because their rate was not the stage's. Any thread.
    std::uint64_t framesNotProcessed() const { return skipped_.load(std::memory_order_relaxed); }

private:
    VoiceProcessor(std::unique_ptr<VoiceStage> stage, SpeechHandler onSpeech);

    std::unique_ptr<VoiceStage> stage_;
    const SpeechHandler onSpeech_;
    std::vector<std::int16_t> samples_;  // capture thread
    bool rateMatches_ = true;            // capture thread
    std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace pell::voice
