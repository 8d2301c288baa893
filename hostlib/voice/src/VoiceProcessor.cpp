/*
 * Passes a host's frames through a VoiceStage. begin() compares the stream's rate with the
 * stage's, and process() then either counts the frame as skipped or runs its samples, reports
 * speech events and, if the stage alters audio, gives the frame a new buffer.
 */
#include "pell/voice/VoiceProcessor.h"

namespace pell::voice {

namespace {
// Room made at creation for frames up to half a second at 48 kHz, so frames do not grow it.
constexpr std::size_t kReservedSamples = 24000;
}  // namespace

pell::Result<std::shared_ptr<VoiceProcessor>> VoiceProcessor::create(double sampleRate, const VoiceOptions& options,
                                                                    SpeechHandler onSpeech) {
    // A fractional rate such as 44100.5 becomes 0, which VoiceStage::create() refuses as
    // unsupported.
    const int rate = sampleRate == static_cast<int>(sampleRate) ? static_cast<int>(sampleRate) : 0;
    auto made = VoiceStage::create(rate, options);
    if (!made) return made.error();
    return std::shared_ptr<VoiceProcessor>(new VoiceProcessor(std::move(made).value(), std::move(onSpeech)));
}

VoiceProcessor::VoiceProcessor(std::unique_ptr<VoiceStage> stage, SpeechHandler onSpeech)
    : stage_(std::move(stage)), onSpeech_(std::move(onSpeech)) {
    samples_.reserve(kReservedSamples);
}

void VoiceProcessor::begin(double sampleRate) { rateMatches_ = sampleRate == stage_->sampleRate(); }

void VoiceProcessor::process(pell::host::Frame& frame) {
    if (!rateMatches_) {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::size_t count = frame.sampleCount();
    samples_.resize(count);
    for (std::size_t i = 0; i < count; ++i) samples_[i] = frame.sample(i);
    const auto events = stage_->process(samples_);
    if (onSpeech_)
        for (const SpeechEvent& event : events) onSpeech_(event);
    if (!stage_->changesAudio()) return;
    // A new buffer for each frame, since samples_ is overwritten by the next one while the frame
    // may still be held.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // Stored low byte first: -2 is 0xFFFE and goes out as FE, FF.
        const auto u = static_cast<std::uint16_t>(samples_[i]);
        (*bytes)[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        (*bytes)[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    // The pointer and size are read before the move leaves bytes empty.
    frame.data = bytes->data();
    frame.bytes = bytes->size();
    frame.owner = std::move(bytes);
}

}  // namespace pell::voice
