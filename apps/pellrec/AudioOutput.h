#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "WavHeader.h"
#include "pell/Result.h"

// Where the recorded PCM goes: a 16-bit mono WAV at the target rate, or raw s16le to a file or
// standard output. Used by the writer thread only, after open.
//
// Whatever happens, a file holds whole samples and a WAV header that describes exactly what the
// file holds: the header follows every write, and a failed write is cut back to its last whole
// sample. A WAV is a plain 44-byte-header WAV (WavHeader.h); one that would outgrow the RIFF
// sizes (4 GiB) goes on in numbered next files, each a whole WAV, so that no reader ever meets
// a header it does not know.
namespace pellrec {

struct WriteError {
    std::string message;
    bool readerGone = false;  // a pipe whose reader has closed it: the user's choice, not a fault
    std::uint64_t keptBytes = 0;  // of the failed write, the bytes that stayed in the output (whole samples)
};

struct OpenError {
    std::string message;
    bool exists = false;  // an exclusive open found the name taken
};

struct OutputOptions {
    // Claim a new name: fail (exists) rather than touch a file that is there.
    bool exclusive = false;
    // The most audio one WAV file holds before the recording goes on in the next; smaller only
    // to test that step. Rounded down to whole samples.
    std::uint64_t partBytes = wav::kMaxDataBytes;
    // Raw audio on a terminal is noise the user did not ask for: refused unless this is set.
    bool allowTerminal = false;
};

// The output options that a command line asks for (and, in the test build, the WAV part size
// a test asks for: TestHooks.h).
OutputOptions outputOptionsFor(const RecordOptions& options);

class AudioOutput {
public:
    // Opens the output; "-" is standard output. A file that is already there is not changed
    // until the first audio is written to it, so a run that fails before leaves it as it was.
    static pell::Result<std::unique_ptr<AudioOutput>, OpenError> open(const std::string& path, OutputKind kind, int sampleRate,
                                                                      OutputOptions options = {});

    virtual ~AudioOutput() = default;
    // Samples are s16le bytes, as the module packs them; size is even.
    virtual std::optional<WriteError> write(const std::uint8_t* bytes, std::size_t size) = 0;
    // Finalises the file (for a WAV: true header sizes). Idempotent.
    virtual std::optional<std::string> close() = 0;
    // Closes and removes a file this run created; a file that was there before, and standard
    // output, are left alone.
    virtual void discard() = 0;
    // Bytes in the output so far, headers included, over all its files.
    virtual std::uint64_t bytesWritten() const = 0;
    // The output's name for the user: its file, "standard output", or its first and last files.
    virtual std::string where() const = 0;
    virtual int sampleRate() const = 0;
};

}  // namespace pellrec
