#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pell/Result.h"
#include "pell/voice/VoiceOptions.h"

namespace pell::voice {

// The audio-processing library behind the one narrow interface the stage needs. Each library
// version's API is adapted in one source file (LibraryProcessorWebRtc03.cpp for
// webrtc-audio-processing 0.3); the build picks the file for the version it finds.
//
// All calls come from the frame thread. 10 ms chunks of mono int16 at the stage's rate.
class LibraryProcessor {
public:
    // The library's refusal of the setup is an error in the domain kLibraryErrorDomain, with the
    // library's own code and the step it refused.
    static constexpr const char* kLibraryErrorDomain = "webrtc-audio-processing";
    static pell::Result<std::unique_ptr<LibraryProcessor>> create(int sampleRate, const VoiceOptions& options);
    ~LibraryProcessor();

    // One capture chunk in place. echoDelayMs is the stream delay to tell the echo canceller
    // (ignored when it estimates the delay itself). False when the library refused the chunk;
    // the chunk is then left as it came.
    bool processCapture(std::int16_t* chunk, int echoDelayMs);
    // One chunk of the playback reference, at the stage's rate.
    bool analyzePlayback(const std::int16_t* chunk);
    // The voice decision for the last capture chunk.
    bool lastChunkHasVoice() const;

    // The library's name and version, for a host's diagnostics.
    static const char* libraryName();

private:
    struct Impl;
    explicit LibraryProcessor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pell::voice
