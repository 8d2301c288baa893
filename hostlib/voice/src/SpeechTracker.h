#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "pell/voice/VoiceStage.h"

namespace pell::voice {

// Turns per-chunk voice decisions into speech-start and speech-end events: a start once speech
// has lasted minSpeechChunks, dated at the run's first chunk; an end once non-speech has lasted
// hangoverChunks, dated at the end of the last speech chunk. So a start is always followed by an
// end before the next start, and pauses shorter than the hang-over stay inside one segment.
// The detector calls the first chunks of a stream speech whatever they hold while it learns the
// noise, so the first warmupChunks decisions count as non-speech.
class SpeechTracker {
public:
    SpeechTracker(std::size_t chunkSamples, int minSpeechChunks, int hangoverChunks, int warmupChunks);

    // One chunk's decision; chunkStart is the output position of the chunk's first sample.
    std::optional<SpeechEvent> observe(bool voiced, std::uint64_t chunkStart);
    bool speaking() const { return speaking_; }

private:
    const std::size_t chunkSamples_;
    const int minSpeechChunks_;
    const int hangoverChunks_;
    int warmupLeft_;
    bool speaking_ = false;
    int voicedRun_ = 0;
    int silentRun_ = 0;
    std::uint64_t runStart_ = 0;
    std::uint64_t lastSpeechEnd_ = 0;
};

}  // namespace pell::voice
