#include "pell/voice/VoiceStage.h"

#include <algorithm>

#include "ChunkFifo.h"
#include "LibraryProcessor.h"
#include "PlaybackReference.h"
#include "SpeechTracker.h"

namespace pell::voice {

namespace {

constexpr int kMaxDurationMs = 60'000;
// A second of reference queued ahead of the capture that echoes it is far more than any output
// latency; a host feeding further ahead loses the excess, counted.
constexpr int kPlaybackQueueMs = 1000;
// Reference queued beyond this is fed to the canceller at once rather than held back.
constexpr int kPlaybackBacklogMs = 200;
// Room for the events of a long frame without growing: one start and one end per two chunks at most.
constexpr std::size_t kReservedEvents = 64;
// The library's detector reports speech for its first 70 ms or so of any stream.
constexpr int kActivityWarmupMs = 100;

int chunksOf(int ms) { return (ms + VoiceStage::kChunkMs - 1) / VoiceStage::kChunkMs; }

pell::Error refuse(VoiceError error, const std::string& detail) {
    return {kVoiceErrorDomain, static_cast<long>(error), std::string(errorText(error)) + ": " + detail};
}

}  // namespace

const char* errorText(VoiceError error) {
    switch (error) {
    case VoiceError::None: return "no error";
    case VoiceError::UnsupportedRate: return "the voice stage works at 8000, 16000, 32000 or 48000 Hz only";
    case VoiceError::BadOption: return "a voice option is out of range";
    case VoiceError::LibraryFailed: return "the audio-processing library refused its setup";
    case VoiceError::BadPlayback: return "the playback reference's rate or channel count cannot be used";
    }
    return "unknown voice error";
}

pell::Result<std::unique_ptr<VoiceStage>> VoiceStage::create(int sampleRate, const VoiceOptions& options) {
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000)
        return refuse(VoiceError::UnsupportedRate, std::to_string(sampleRate) + " Hz");
    if (options.activityHangoverMs < 0 || options.activityHangoverMs > kMaxDurationMs)
        return refuse(VoiceError::BadOption, "hang-over " + std::to_string(options.activityHangoverMs) + " ms");
    if (options.activityMinSpeechMs < 0 || options.activityMinSpeechMs > kMaxDurationMs)
        return refuse(VoiceError::BadOption, "minimum speech " + std::to_string(options.activityMinSpeechMs) + " ms");
    if (options.echoDelayMs && (*options.echoDelayMs < 0 || *options.echoDelayMs > kMaxEchoDelayMs))
        return refuse(VoiceError::BadOption, "echo delay " + std::to_string(*options.echoDelayMs) + " ms");

    std::unique_ptr<VoiceStage> stage(new VoiceStage(sampleRate, options));
    if (options.anyFeature()) {
        auto library = LibraryProcessor::create(sampleRate, options);
        if (!library) return refuse(VoiceError::LibraryFailed, library.error().text);
        stage->library_ = std::move(library).value();
    }
    return stage;
}

VoiceStage::VoiceStage(int sampleRate, const VoiceOptions& options)
    : sampleRate_(sampleRate),
      options_(options),
      chunk_(static_cast<std::size_t>(sampleRate / 100)),
      backlogLimit_(static_cast<std::size_t>(sampleRate) * kPlaybackBacklogMs / 1000) {
    fifo_ = std::make_unique<ChunkFifo>(chunk_);
    if (options_.echoCancellation) {
        playback_ = std::make_unique<PlaybackReference>(sampleRate, static_cast<std::size_t>(sampleRate) * kPlaybackQueueMs / 1000);
        reverseChunk_.resize(chunk_);
    }
    if (options_.activity)
        speech_ = std::make_unique<SpeechTracker>(chunk_, chunksOf(options_.activityMinSpeechMs), chunksOf(options_.activityHangoverMs),
                                                  chunksOf(kActivityWarmupMs));
    if (!options_.changesAudio()) analysisCopy_.resize(chunk_);
    events_.reserve(kReservedEvents);
}

VoiceStage::~VoiceStage() = default;

std::span<const SpeechEvent> VoiceStage::process(std::span<std::int16_t> frame) {
    events_.clear();
    if (!library_) return {};
    if (options_.changesAudio()) {
        fifo_->pass(frame, [this](std::int16_t* chunk) { processChunk(chunk); });
    } else {
        // Activity alone: the library analyses a copy, and the frame goes out untouched.
        fifo_->observe(frame, [this](const std::int16_t* chunk) {
            std::copy_n(chunk, chunk_, analysisCopy_.begin());
            processChunk(analysisCopy_.data());
        });
    }
    return events_;
}

void VoiceStage::processChunk(std::int16_t* chunk) {
    if (playback_) {
        // One playback chunk before each capture chunk, so that a reference fed in step with the
        // capture reaches the canceller in step, and the delay it is told is the echo's own. A
        // reference fed further ahead than the backlog bound is caught up at once.
        bool first = true;
        while ((first || playback_->queued() > backlogLimit_) && playback_->pop(reverseChunk_.data(), chunk_)) {
            first = false;
            if (!library_->analyzePlayback(reverseChunk_.data())) ++stats_.libraryErrors;
        }
    }
    const int delay = options_.echoDelayMs ? std::max(0, *options_.echoDelayMs - (playback_ ? playback_->conversionLagMs() : 0)) : 0;
    const bool processed = library_->processCapture(chunk, delay);
    if (!processed) ++stats_.libraryErrors;
    const std::uint64_t start = stats_.chunksProcessed * chunk_ + fifo_->lag();
    ++stats_.chunksProcessed;
    if (speech_) {
        // A chunk the library refused has no decision; it counts as no speech.
        if (auto event = speech_->observe(processed && library_->lastChunkHasVoice(), start)) {
            if (events_.size() == events_.capacity()) return;  // a frame of hours; the rest are dropped
            events_.push_back(*event);
        }
    }
}

VoiceError VoiceStage::feedPlayback(std::span<const std::int16_t> interleaved, int sampleRate, int channels) {
    if (!playback_) return VoiceError::None;
    return playback_->feed(interleaved, sampleRate, channels);
}

bool VoiceStage::speaking() const { return speech_ && speech_->speaking(); }

VoiceStats VoiceStage::stats() const {
    VoiceStats stats = stats_;
    stats.playbackSamplesDropped = playback_ ? playback_->dropped() : 0;
    stats.addedDelaySamples = static_cast<int>(fifo_->lag());
    return stats;
}

}  // namespace pell::voice
