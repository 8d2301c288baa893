#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What a host asks of the voice stage. Every feature is off by default, and a stage with every
// feature off leaves frames exactly as they came.
namespace pell::voice {

// How hard noise suppression works: a higher level removes more steady noise and distorts more speech.
enum class NoiseSuppression : std::uint8_t { Off, Low, Moderate, High, VeryHigh };

struct VoiceOptions {
    NoiseSuppression noiseSuppression = NoiseSuppression::Off;
    // Adaptive digital gain: raises quiet speech towards about -3 dBFS peaks, with a limiter.
    bool autoGain = false;
    // A second-order high-pass near 80 Hz: removes DC offset, rumble and mains hum.
    bool highPass = false;
    // Cancels the echo of the playback reference handed to VoiceStage::feedPlayback.
    bool echoCancellation = false;
    // The time from feeding a playback frame to its echo reaching the capture, when the host
    // knows it (output latency + acoustic path + input latency). Nothing: the stage estimates it.
    std::optional<int> echoDelayMs;
    // Voice activity: speech-start and speech-end events. Never changes the audio.
    bool activity = false;
    // Non-speech that must last this long before speech is declared ended; bridges pauses between words.
    int activityHangoverMs = 400;
    // Speech that must last this long before a start is declared; keeps clicks and thumps out.
    int activityMinSpeechMs = 50;

    // Whether anything would change the audio.
    bool changesAudio() const {
        return noiseSuppression != NoiseSuppression::Off || autoGain || highPass || echoCancellation;
    }
    bool anyFeature() const { return changesAudio() || activity; }
};

// The names hosts use for the suppression levels ("low", "moderate", "high", "very-high"; "off").
std::string_view noiseSuppressionName(NoiseSuppression level);
std::optional<NoiseSuppression> noiseSuppressionNamed(std::string_view name);

}  // namespace pell::voice
