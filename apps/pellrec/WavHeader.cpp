/*
 * Builds a WAV header byte by byte, low byte first by shifts, so the result doesn't depend on the
 * host's byte order. Both public header functions fill the same layout through withSizes and
 * differ only in the two size fields. The path helper names the files that a long recording
 * continues in.
 */
#include "WavHeader.h"

#include <cstring>

namespace pellrec::wav {

namespace {

constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Header withSizes(int sampleRate, std::uint32_t riffSize, std::uint32_t dataSize) {
    Header h{};
    std::memcpy(&h[0], "RIFF", 4);
    put32(&h[4], riffSize);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put32(&h[16], 16);
    put16(&h[20], 1);  // integer PCM
    put16(&h[22], 1);  // mono
    put32(&h[24], static_cast<std::uint32_t>(sampleRate));
    put32(&h[28], static_cast<std::uint32_t>(sampleRate) * 2);
    put16(&h[32], 2);
    put16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], dataSize);
    return h;
}

}  // namespace

// The RIFF size leaves out the first 8 bytes: 32000 bytes of audio give 44 - 8 + 32000 = 32036.
Header header(int sampleRate, std::uint64_t dataBytes) {
    return withSizes(sampleRate, static_cast<std::uint32_t>(kHeaderBytes - 8 + dataBytes), static_cast<std::uint32_t>(dataBytes));
}

Header streamingHeader(int sampleRate) { return withSizes(sampleRate, kUnknownSize, kUnknownSize); }

std::string partPath(const std::string& first, unsigned part) {
    const auto dot = first.find_last_of('.');
    const auto slash = first.find_last_of('/');
    // A dot in a directory name or right after the last slash starts no extension: a.d/take
    // becomes a.d/take-part2.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string suffix = "-part" + std::to_string(part);
    return hasExtension ? first.substr(0, dot) + suffix + first.substr(dot) : first + suffix;
}

}  // namespace pellrec::wav
