#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "CommandLine.h"

// Where the recorded PCM goes: a 16-bit mono WAV at the target rate, or raw s16le to a file or
// standard output. Used by the writer thread only.
namespace pellrec {

struct WriteError {
    std::string message;
    bool readerGone = false;  // a pipe whose reader has closed it: the user's choice, not a fault
};

class AudioOutput {
public:
    // Opens (creates or truncates) the output; "-" is standard output. An error says why not.
    static std::variant<std::unique_ptr<AudioOutput>, std::string> open(const std::string& path, OutputKind kind, int sampleRate);

    virtual ~AudioOutput() = default;
    // Samples are s16le bytes, as the module packs them; size is even.
    virtual std::optional<WriteError> write(const std::uint8_t* bytes, std::size_t size) = 0;
    // Finalises the file (for a WAV: true header sizes). Idempotent.
    virtual std::optional<std::string> close() = 0;
    // Closes and removes a file this run created; standard output is left alone.
    virtual void discard() = 0;
    // Bytes in the output so far, header included.
    virtual std::uint64_t bytesWritten() const = 0;
    virtual std::string where() const = 0;
};

}  // namespace pellrec
