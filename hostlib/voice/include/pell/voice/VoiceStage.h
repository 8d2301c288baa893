#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pell/Result.h"
#include "pell/voice/VoiceOptions.h"

// The voice stage: noise suppression, automatic gain, high-pass, echo cancellation and voice
// activity on a recording's 16-bit mono frames, on the host side of the module.
//
// Threads: one thread (the host's frame thread) calls process(); one thread, the same or another,
// calls feedPlayback(). Neither ever runs on a device callback. Everything the stage needs is
// allocated by create(); process() allocates nothing, and feedPlayback() allocates only when the
// playback rate changes (a new converter filter, once per rate).
namespace pell::voice {

// Stable codes, in the domain kVoiceErrorDomain where a pell::Error carries them; errorText()
// says what each means.
inline constexpr const char* kVoiceErrorDomain = "pell.voice";
enum class VoiceError : int {
    None = 0,
    UnsupportedRate = 1,    // the recording's rate is not 8, 16, 32 or 48 kHz
    BadOption = 2,          // a negative or absurd duration, or a delay outside 0..500 ms
    LibraryFailed = 3,      // the audio-processing library refused its setup
    BadPlayback = 4,        // a playback rate or channel count that cannot be converted
};
const char* errorText(VoiceError error);

struct SpeechEvent {
    enum class Kind : std::uint8_t { Start, End };
    Kind kind;
    // Where the speech began or ended, in samples of the stage's output from its first frame.
    // An end is reported once the hang-over has passed, so it names a position already emitted.
    std::uint64_t position;
};

class VoiceStage;
class LibraryProcessor;
class ChunkFifo;
class PlaybackReference;
class SpeechTracker;


// Counts for a host's summary and for tests.
struct VoiceStats {
    std::uint64_t chunksProcessed = 0;
    std::uint64_t playbackSamplesDropped = 0;  // the reference queue was full (fed far ahead)
    std::uint64_t libraryErrors = 0;           // chunks the library refused; passed on unprocessed
    int addedDelaySamples = 0;                 // how far the output lags the input (0 or one chunk less one)
};

class VoiceStage {
public:
    static constexpr int kChunkMs = 10;
    static constexpr int kMaxEchoDelayMs = 500;

    // Refuses a rate other than 8000, 16000, 32000 or 48000 Hz and out-of-range options: the
    // error's code is the VoiceError, its text errorText's with the offending value.
    static pell::Result<std::unique_ptr<VoiceStage>> create(int sampleRate, const VoiceOptions& options);
    ~VoiceStage();
    VoiceStage(const VoiceStage&) = delete;
    VoiceStage& operator=(const VoiceStage&) = delete;

    int sampleRate() const { return sampleRate_; }
    const VoiceOptions& options() const { return options_; }
    bool changesAudio() const { return options_.changesAudio(); }

    // Processes one frame of any length in place. Frames that are whole 10 ms chunks are
    // processed without delay; from the first frame that is not, the output lags the input by
    // one chunk less one sample (under 10 ms), the first time with that much silence. With no
    // feature that changes audio the samples are not touched. Returns the speech events the
    // frame completed, valid until the next call. Frame thread only.
    std::span<const SpeechEvent> process(std::span<std::int16_t> frame);

    // The audio the host plays, at any rate, interleaved with any channel count (mixed to mono),
    // fed when it is handed to the output. Converted to the recording's rate and queued for the
    // echo canceller; ignored unless echoCancellation is on. One thread only (the playback one).
    VoiceError feedPlayback(std::span<const std::int16_t> interleaved, int sampleRate, int channels);

    // Whether speech is going on, as the events so far say. Frame thread only.
    bool speaking() const;
    // Frame thread only.
    VoiceStats stats() const;

private:
    VoiceStage(int sampleRate, const VoiceOptions& options);
    void processChunk(std::int16_t* chunk);

    const int sampleRate_;
    const VoiceOptions options_;
    const std::size_t chunk_;
    const std::size_t backlogLimit_;  // playback samples held back at most
    std::unique_ptr<LibraryProcessor> library_;
    std::unique_ptr<ChunkFifo> fifo_;
    std::unique_ptr<PlaybackReference> playback_;  // only with echo cancellation
    std::unique_ptr<SpeechTracker> speech_;        // only with activity
    std::vector<std::int16_t> analysisCopy_;  // activity alone analyses a copy and leaves the frame
    std::vector<std::int16_t> reverseChunk_;
    std::vector<SpeechEvent> events_;
    VoiceStats stats_;
};

}  // namespace pell::voice
