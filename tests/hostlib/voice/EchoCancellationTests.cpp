#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "VoiceSignals.h"
#include "pell/voice/VoiceStage.h"

namespace pell::voice {
namespace {

using testing::Samples;
constexpr int kRate = 16000;

struct EchoCase {
    std::optional<int> givenDelayMs;
    int echoDelayMs;
    int playbackRate;
    int playbackChannels;
    int frameMs = 20;
};

class EchoCancellation : public ::testing::TestWithParam<EchoCase> {};

// The far end plays; its echo comes back delayed and 6 dB down, under quiet room noise. With the
// far end fed as the playback reference, the echo falls well below what the microphone heard.
TEST_P(EchoCancellation, FeedingThePlaybackRemovesItsEcho) {
    const EchoCase c = GetParam();
    const std::size_t seconds = 6;
    const std::size_t n = kRate * seconds;
    const std::size_t delay = static_cast<std::size_t>(c.echoDelayMs) * kRate / 1000;
    // Two loudspeakers play different audio; the microphone hears both.
    const std::size_t otherSpeaker = 12345;  // a quarter second and more apart: unrelated to the echo filter
    Samples echo = testing::mix(testing::multiTone(n, kRate, 0.125), testing::multiTone(n, kRate, 0.125, otherSpeaker * kRate / 48000));
    echo.insert(echo.begin(), delay, 0);
    echo.resize(n);
    const Samples mic = testing::mix(echo, testing::whiteNoise(n, -60));

    VoiceOptions options;
    options.echoCancellation = true;
    options.echoDelayMs = c.givenDelayMs;
    auto made = VoiceStage::create(kRate, options);
    ASSERT_TRUE(made) << made.error().text;
    VoiceStage& stage = *made.value();

    const std::size_t frame = static_cast<std::size_t>(kRate * c.frameMs / 1000);
    const std::size_t playbackFrame = static_cast<std::size_t>(c.playbackRate * c.frameMs / 1000);
    Samples out = mic;
    for (std::size_t k = 0; k * frame < n; ++k) {
        // The playback frame in the loudspeaker's own rate and channels, fed as it is played.
        const std::size_t at = k * playbackFrame;
        const Samples left = testing::multiTone(playbackFrame, c.playbackRate, 0.25, at);
        const Samples right = testing::multiTone(playbackFrame, c.playbackRate, 0.25, at + otherSpeaker * c.playbackRate / 48000);
        Samples played;
        for (std::size_t i = 0; i < playbackFrame; ++i) {
            if (c.playbackChannels == 1) {
                played.push_back(static_cast<std::int16_t>(left[i] + right[i]));
            } else {
                played.insert(played.end(), {left[i], right[i]});
            }
        }
        ASSERT_EQ(stage.feedPlayback(played, c.playbackRate, c.playbackChannels), VoiceError::None);
        stage.process(std::span(out).subspan(k * frame, frame));
    }
    const auto tail = [](const Samples& s) { return std::span(s).subspan(s.size() - 2 * kRate); };
    EXPECT_LT(testing::powerDbfs(tail(out)), testing::powerDbfs(tail(mic)) - 20.0);
    EXPECT_EQ(stage.stats().playbackSamplesDropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(DelaysAndPlaybackFormats, EchoCancellation,
                         ::testing::Values(EchoCase{20, 20, kRate, 1}, EchoCase{20, 20, kRate, 1, 100}, EchoCase{40, 40, kRate, 1}, EchoCase{std::nullopt, 40, kRate, 1},
                                           EchoCase{std::nullopt, 120, kRate, 1}, EchoCase{60, 60, 48000, 2},
                                           EchoCase{std::nullopt, 60, 44100, 2}));

// The playback thread feeds while the frame thread processes: the reference's ring is the only
// thing they share (the thread sanitizer build checks it).
TEST(EchoCancellationThreads, PlaybackFedFromItsOwnThreadArrivesWhole) {
    VoiceOptions options;
    options.echoCancellation = true;
    auto made = VoiceStage::create(kRate, options);
    ASSERT_TRUE(made);
    VoiceStage& stage = *made.value();
    const Samples played = testing::multiTone(kRate / 2, 48000, 0.4);
    std::thread player([&stage, &played] {
        for (std::size_t at = 0; at < played.size(); at += 480)
            stage.feedPlayback(std::span(played).subspan(at, std::min<std::size_t>(480, played.size() - at)), 48000, 1);
    });
    Samples mic = testing::whiteNoise(kRate / 2, -40);
    for (std::size_t at = 0; at < mic.size(); at += 320) stage.process(std::span(mic).subspan(at, 320));
    player.join();
    EXPECT_EQ(stage.stats().playbackSamplesDropped, 0u);
    EXPECT_EQ(stage.stats().chunksProcessed, 50u);
    EXPECT_EQ(stage.stats().libraryErrors, 0u);
}

TEST(EchoCancellationOff, PlaybackIsIgnoredWithoutIt) {
    VoiceOptions options;
    options.highPass = true;
    auto made = VoiceStage::create(kRate, options);
    ASSERT_TRUE(made);
    const Samples played = testing::multiTone(320, kRate, 0.5);
    EXPECT_EQ(made.value()->feedPlayback(played, kRate, 1), VoiceError::None);
    EXPECT_EQ(made.value()->stats().playbackSamplesDropped, 0u);
}

}  // namespace
}  // namespace pell::voice
