/*
 * Debounces voice decisions with two states: while silent it counts consecutive voiced chunks,
 * while speaking consecutive unvoiced ones, and a contrary chunk resets the count. Chunks must
 * arrive in order, one call each.
 */
#include "SpeechTracker.h"

#include <algorithm>

namespace pell::voice {

SpeechTracker::SpeechTracker(std::size_t chunkSamples, int minSpeechChunks, int hangoverChunks, int warmupChunks)
    : chunkSamples_(chunkSamples),
      minSpeechChunks_(std::max(1, minSpeechChunks)),
      hangoverChunks_(std::max(1, hangoverChunks)),
      warmupLeft_(std::max(0, warmupChunks)) {}

std::optional<SpeechEvent> SpeechTracker::observe(bool voiced, std::uint64_t chunkStart) {
    if (warmupLeft_ > 0) {
        --warmupLeft_;
        voiced = false;
    }
    if (voiced) lastSpeechEnd_ = chunkStart + chunkSamples_;
    if (!speaking_) {
        if (!voiced) {
            voicedRun_ = 0;
            return std::nullopt;
        }
        if (voicedRun_++ == 0) runStart_ = chunkStart;
        // With a minimum of 3 and 480-sample chunks, voiced chunks at 0, 480 and 960 give a Start
        // dated 0 on the third call.
        if (voicedRun_ < minSpeechChunks_) return std::nullopt;
        speaking_ = true;
        silentRun_ = 0;
        return SpeechEvent{SpeechEvent::Kind::Start, runStart_};
    }
    if (voiced) {
        silentRun_ = 0;
        return std::nullopt;
    }
    if (++silentRun_ < hangoverChunks_) return std::nullopt;
    speaking_ = false;
    voicedRun_ = 0;
    return SpeechEvent{SpeechEvent::Kind::End, lastSpeechEnd_};
}

}  // namespace pell::voice
