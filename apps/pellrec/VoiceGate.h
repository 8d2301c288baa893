#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Terminal.h"
#include "Wakeup.h"
#include "pell/Result.h"
#include "pell/voice/VoiceStage.h"

// pellrec's frame processor: the voice stage on every frame before it is written, and the speech
// gate built on its events (start writing at the first speech, stop after a stretch of silence).
// It runs on the writer thread, so a slow stage can only fall behind the disk, never the capture.
namespace pellrec {

class VoiceGate {
public:
    // A clear reason, and nothing made, for a rate the stage cannot process or an echo reference
    // that cannot be read.
    static pell::Result<std::unique_ptr<VoiceGate>, std::string> create(const VoiceRequest& request, int rate,
                                                                       std::shared_ptr<Terminal> terminal,
                                                                       std::shared_ptr<Wakeup> wakeup);
    ~VoiceGate();
    VoiceGate(const VoiceGate&) = delete;
    VoiceGate& operator=(const VoiceGate&) = delete;

    // Writer thread. Processes one frame of little-endian 16-bit samples and returns the bytes to
    // write for it: none while waiting for speech, the audio from the speech's start (with what
    // came just before it in earlier frames) when it comes, else the processed frame. Valid until
    // the next call.
    std::span<const std::uint8_t> process(std::span<const std::uint8_t> frame);

    // The silence limit has passed: the recording should end. Any thread.
    bool silenceReached() const { return silenceReached_.load(std::memory_order_acquire); }
    // Speech segments started so far. Any thread.
    std::uint64_t segments() const { return segments_.load(std::memory_order_relaxed); }
    // What the stage was asked to do, for the summary.
    std::string description() const;

private:
    class EchoReference;
    VoiceGate(const VoiceRequest& request, int rate, std::unique_ptr<pell::voice::VoiceStage> stage,
              std::unique_ptr<EchoReference> echo, std::shared_ptr<Terminal> terminal, std::shared_ptr<Wakeup> wakeup);

    void keepRecent(std::span<const std::int16_t> samples);
    void heard(const pell::voice::SpeechEvent& event);
    void append(std::span<const std::int16_t> samples);

    const VoiceRequest request_;
    const int rate_;
    std::unique_ptr<pell::voice::VoiceStage> stage_;
    std::unique_ptr<EchoReference> echo_;
    const std::shared_ptr<Terminal> terminal_;
    const std::shared_ptr<Wakeup> wakeup_;
    std::vector<std::int16_t> samples_;
    const std::size_t recentLimit_;
    std::vector<std::int16_t> recent_;  // while waiting for speech: the latest audio, oldest first
    std::vector<std::uint8_t> out_;
    std::uint64_t processed_ = 0;       // output samples of the stage so far
    bool waiting_;                      // for the first speech
    std::uint64_t quietSince_ = 0;      // where the current stretch without speech began
    std::atomic<bool> silenceReached_{false};
    std::atomic<std::uint64_t> segments_{0};
};

}  // namespace pellrec
