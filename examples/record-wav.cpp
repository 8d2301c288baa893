// Records two seconds to a WAV file through the host library (docs/host-guide.md).
//   c++ -std=c++20 record-wav.cpp $(pkg-config --cflags --libs pell-recording) -o record-wav
//   ./record-wav take.wav [DEVICE]      (DEVICE as pellrec devices lists them; default: the default source)
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "pell/host/Module.h"

using namespace pell::host;

// A 16-bit mono PCM WAV header for `samples` samples at `rate`.
void writeHeader(std::FILE* f, std::uint32_t rate, std::uint32_t samples) {
    auto u32 = [f](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fputs("RIFF", f), u32(36 + 2 * samples), std::fputs("WAVEfmt ", f), u32(16), u16(1), u16(1);
    u32(rate), u32(2 * rate), u16(2), u16(16), std::fputs("data", f), u32(2 * samples);
}

int main(int argc, char** argv) {
    Module::setLogSink({});  // the module's log lines stay off our stderr
    auto module = Module::load();
    auto recording = module ? module->record({.device = argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt})
                            : Result<Recording>(module.error());
    std::FILE* out = recording ? std::fopen(argc > 1 ? argv[1] : "take.wav", "wb") : nullptr;
    if (!out) return std::fprintf(stderr, "%s\n", recording ? "cannot write the file" : recording.error().text.c_str()), 1;
    const std::uint32_t rate = static_cast<std::uint32_t>(module->targetSampleRate());
    std::uint32_t samples = 0;
    writeHeader(out, rate, 0);
    while (samples < 2 * rate) {
        auto report = recording->next(std::chrono::seconds(5));
        if (const auto* frame = report ? std::get_if<Frame>(&*report) : nullptr) {
            std::fwrite(frame->data, 1, frame->bytes, out), samples += frame->sampleCount();
        } else if (const auto* error = report ? std::get_if<ErrorReport>(&*report) : nullptr) {
            std::fprintf(stderr, "error %s\n", error->text().c_str());
        } else if (!report || std::holds_alternative<EndReport>(*report)) {
            break;
        }
    }
    recording->stop();
    std::rewind(out), writeHeader(out, rate, samples), std::fclose(out);
    std::printf("%u samples at %u Hz\n", samples, rate);
    return samples > 0 ? 0 : 1;
}
