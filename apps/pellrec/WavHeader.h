#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The canonical 44-byte WAV header of 16-bit mono PCM: RIFF, fmt, data and nothing between, as
// sox, arecord and most speech tools write it and as readers that take the first 44 bytes as the
// header expect. The RIFF size is 32 bits, so one file holds at most kMaxDataBytes of audio
// (37 h at 16 kHz); a longer recording continues in numbered next files (partPath).
namespace pellrec::wav {

inline constexpr std::size_t kHeaderBytes = 44;
// Whole samples whose RIFF size (36 + data) still fits 32 bits.
inline constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFull - (kHeaderBytes - 8)) & ~std::uint64_t{1};

using Header = std::array<std::uint8_t, kHeaderBytes>;

// The header of a file holding dataBytes of audio; dataBytes is at most kMaxDataBytes.
Header header(int sampleRate, std::uint64_t dataBytes);
// For a pipe, whose header cannot be rewritten: sizes "unknown" (0xFFFFFFFF), as streamed WAVs say.
Header streamingHeader(int sampleRate);

// The file the recording goes on in once part - 1 files are full, from part 2: take.wav gives
// take-part2.wav, take-part3.wav...; a name without an extension gets -partN at its end.
std::string partPath(const std::string& first, unsigned part);

}  // namespace pellrec::wav
