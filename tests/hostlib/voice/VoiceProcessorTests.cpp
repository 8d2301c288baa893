/*
 * Drives the voice processor the way a host would: begin with the stream's rate, then process on
 * one frame after another. Samples are packed into byte frames, changed in place by the processor
 * and unpacked again for measuring. The tests cover the audio itself, the frame's index and
 * position, the order of speech events, and what happens when the rate does not fit.
 */
#include <gtest/gtest.h>

#include "VoiceSignals.h"
#include "pell/voice/VoiceProcessor.h"

namespace pell::voice {
namespace {

using testing::Samples;
constexpr int kRate = 16000;

// Packs samples low byte first, so -2 (0xFFFE) becomes FE FF. The position assumes that the
// earlier frames had the same length as this one.
pell::host::Frame frameOf(std::span<const std::int16_t> samples, std::uint64_t index) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    for (std::int16_t s : samples) {
        bytes->push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
        bytes->push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
    pell::host::Frame frame;
    // The pointer is taken once the vector is full, since growing it could move the bytes. Handing
    // the vector to `owner` then keeps them alive as long as the frame.
    frame.data = bytes->data();
    frame.bytes = bytes->size();
    frame.owner = std::move(bytes);
    frame.sampleRate = kRate;
    frame.index = index;
    frame.position = index * samples.size();
    return frame;
}

Samples samplesOf(const pell::host::Frame& frame) {
    Samples out(frame.sampleCount());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = frame.sample(i);
    return out;
}

// A refused creation is recorded as a failure and gives null, so callers assert on the pointer
// before using it.
std::shared_ptr<VoiceProcessor> make(const VoiceOptions& options, VoiceProcessor::SpeechHandler onSpeech = {}) {
    auto made = VoiceProcessor::create(kRate, options, std::move(onSpeech));
    if (!made) {
        ADD_FAILURE() << made.error().text;
        return nullptr;
    }
    return made.value();
}

// Frames come out processed, with their index and position as they were.
TEST(VoiceProcessor, FramesCarryTheProcessedSamplesAndKeepTheirPlace) {
    VoiceOptions options;
    options.highPass = true;
    auto processor = make(options);
    ASSERT_TRUE(processor);
    processor->begin(kRate);
    const Samples input = testing::mix(testing::sine(kRate * 2, kRate, 50, 0.3), testing::sine(kRate * 2, kRate, 1000, 0.1));
    Samples output;
    // The input length must be a multiple of 640, because each subspan takes a full frame: 32000
    // samples make 50.
    for (std::size_t k = 0; k * 640 < input.size(); ++k) {
        auto frame = frameOf(std::span(input).subspan(k * 640, 640), k);
        processor->process(frame);
        EXPECT_EQ(frame.index, k);
        EXPECT_EQ(frame.position, k * 640);
        const Samples out = samplesOf(frame);
        output.insert(output.end(), out.begin(), out.end());
    }
    ASSERT_EQ(output.size(), input.size());
    // Only the last second is measured, after the filter has settled.
    const auto tail = [](const Samples& s) { return std::span(s).last(kRate); };
    EXPECT_LT(testing::tonePowerDbfs(tail(output), kRate, 50), testing::tonePowerDbfs(tail(input), kRate, 50) - 10.0);
    EXPECT_NEAR(testing::tonePowerDbfs(tail(output), kRate, 1000), testing::tonePowerDbfs(tail(input), kRate, 1000), 1.0);
}

TEST(VoiceProcessor, ActivityAloneLeavesTheFrameAndTellsSpeechInOrder) {
    VoiceOptions options;
    options.activity = true;
    std::vector<SpeechEvent> heard;
    auto processor = make(options, [&heard](const SpeechEvent& e) { heard.push_back(e); });
    ASSERT_TRUE(processor);
    processor->begin(kRate);
    const Samples input = testing::mix(testing::concat({testing::silence(kRate), testing::voiced(kRate, kRate, -10), testing::silence(kRate)}),
                                       testing::whiteNoise(kRate * 3, -55));
    for (std::size_t k = 0; k * 640 < input.size(); ++k) {
        auto frame = frameOf(std::span(input).subspan(k * 640, 640), k);
        const std::uint8_t* before = frame.data;
        processor->process(frame);
        // The same pointer means the frame was not given a new buffer when speech is only
        // detected.
        EXPECT_EQ(frame.data, before);
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].kind, SpeechEvent::Kind::Start);
    EXPECT_EQ(heard[1].kind, SpeechEvent::Kind::End);
    // Speech begins after one second, at sample 16000, and the start may be off by 1600 samples,
    // or 100 ms.
    EXPECT_NEAR(double(heard[0].position), double(kRate), double(kRate) / 10);
}

TEST(VoiceProcessor, ARateItCannotProcessIsRefusedAndAnotherRateAtTheStartPassesUntouched) {
    VoiceOptions options;
    options.highPass = true;
    const auto refused = VoiceProcessor::create(44100, options);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("44100 Hz"), std::string::npos);

    auto processor = make(options);
    ASSERT_TRUE(processor);
    // The processor was made for 16000 Hz. The frame below still says 16000, so it is the rate
    // given to begin that makes it pass unprocessed and be counted.
    processor->begin(48000);
    const Samples input = testing::sine(640, kRate, 50, 0.3);
    auto frame = frameOf(input, 0);
    processor->process(frame);
    EXPECT_EQ(samplesOf(frame), input);
    EXPECT_EQ(processor->framesNotProcessed(), 1u);
}

}  // namespace
}  // namespace pell::voice
