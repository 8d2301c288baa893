#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pell/Result.h"
#include "pell/voice/VoiceOptions.h"

namespace pell::voice {

// The audio-processing library behind the one narrow interface the stage needs. Each library
// version's API is adapted in one source file (LibraryProcessorWebRtc03.cpp for
// webrtc-audio-processing 0.3); the build picks the file for the version it finds. The adapter
// and the library it links live in a plug-in, libpellvoice-webrtc.so beside libpellvoice.so, that
// create() opens on first use: a host that never turns a voice feature on never loads them.
//
// All calls come from the frame thread. 10 ms chunks of mono int16 at the stage's rate.
class LibraryProcessor {
public:
    // The library's refusal of the setup is an error in the domain kLibraryErrorDomain, with the
    // library's own code and the step it refused; a plug-in that is missing or does not load is
    // one with the code kPluginMissing and the loader's reason.
    static constexpr const char* kLibraryErrorDomain = "webrtc-audio-processing";
    static constexpr long kPluginMissing = -1000;
    static pell::Result<std::unique_ptr<LibraryProcessor>> create(int sampleRate, const VoiceOptions& options);
    virtual ~LibraryProcessor() = default;

    // One capture chunk in place. echoDelayMs is the stream delay to tell the echo canceller
    // (ignored when it estimates the delay itself). False when the library refused the chunk;
    // the chunk is then left as it came.
    virtual bool processCapture(std::int16_t* chunk, int echoDelayMs) = 0;
    // One chunk of the playback reference, at the stage's rate.
    virtual bool analyzePlayback(const std::int16_t* chunk) = 0;
    // The voice decision for the last capture chunk.
    virtual bool lastChunkHasVoice() const = 0;

    // The library's name and version, for a host's diagnostics.
    static const char* libraryName();
};

// What the plug-in exports, under the C name PELL_VOICE_LIBRARY_ENTRY: a function that gives its
// table, which lives as long as the process.
struct LibraryPlugin {
    pell::Result<std::unique_ptr<LibraryProcessor>> (*create)(int sampleRate, const VoiceOptions& options);
};
#define PELL_VOICE_LIBRARY_ENTRY "pell_voice_library_plugin"
#define PELL_VOICE_LIBRARY_FILE "libpellvoice-webrtc.so"

}  // namespace pell::voice
