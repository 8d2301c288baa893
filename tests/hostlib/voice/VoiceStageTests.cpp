/*
 * Tests the voice stage directly: a stage is made for one rate and set of options, a signal is run
 * through it frame by frame, and the result is compared with the input or with another stage's
 * output. Effects are judged by levels over the final second, while pass-through and odd framing
 * are judged sample for sample. A stage carries state from frame to frame, so each signal gets a
 * fresh one. The remaining tests cover refused rates, options and playback, and the names of the
 * suppression levels.
 */
#include <gtest/gtest.h>

#include <string>

#include "VoiceSignals.h"
#include "pell/voice/VoiceStage.h"

namespace pell::voice {
namespace {

using testing::Samples;

std::unique_ptr<VoiceStage> makeStage(int rate, const VoiceOptions& options) {
    auto made = VoiceStage::create(rate, options);
    EXPECT_TRUE(made) << made.error().text;
    // The stage is moved out of the result because a unique_ptr cannot be copied; the caller owns
    // it from here.
    return std::move(made).value();
}

// Runs the signal through the stage in frames of `frame` samples (the last one shorter).
Samples run(VoiceStage& stage, Samples signal, std::size_t frame) {
    // The stage rewrites the frames in place, but `signal` is a copy, so callers can still compare
    // against their own input.
    for (std::size_t at = 0; at < signal.size(); at += frame)
        stage.process(std::span(signal).subspan(at, std::min(frame, signal.size() - at)));
    return signal;
}

// The signal must hold at least one second, or the subtraction wraps around. The span points into
// `s`, which has to outlive it.
std::span<const std::int16_t> lastSecond(const Samples& s, int rate) {
    return std::span(s).subspan(s.size() - static_cast<std::size_t>(rate));
}

// ---- Off, and activity alone, leave every sample as it came.

struct Framing {
    int rate;
    std::size_t frame;
};

// Lengths such as 683, 1 and 1023 are not whole 10 ms chunks, so they would show any buffering.
class UntouchedFrames : public ::testing::TestWithParam<Framing> {};

TEST_P(UntouchedFrames, OffAndActivityAloneAreBitIdentical) {
    const auto [rate, frame] = GetParam();
    const Samples input = testing::mix(testing::voiced(rate * 2, rate, -12), testing::whiteNoise(rate * 2, -40));
    VoiceOptions activityOnly;
    activityOnly.activity = true;
    for (const VoiceOptions& options : {VoiceOptions{}, activityOnly}) {
        auto stage = makeStage(rate, options);
        ASSERT_TRUE(stage);
        EXPECT_EQ(run(*stage, input, frame), input) << "activity " << options.activity;
        // No delay is allowed even for odd frames: with nothing altering the audio, there is no
        // reason to hold samples back.
        EXPECT_EQ(stage->stats().addedDelaySamples, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndFrameLengths, UntouchedFrames,
                         ::testing::Values(Framing{16000, 640}, Framing{16000, 683}, Framing{16000, 1}, Framing{8000, 80},
                                           Framing{32000, 1023}, Framing{48000, 480}));

// ---- Each feature changes what it should.

TEST(VoiceStageEffects, NoiseSuppressionLowersNoiseMoreAtHigherLevels) {
    const Samples noise = testing::whiteNoise(16000 * 3, -30);
    double previousDrop = 0;
    // Every level hears the same noise on a new stage, and its drop must beat that of the level
    // before. The order of this list is therefore part of the test.
    for (auto level : {NoiseSuppression::Low, NoiseSuppression::Moderate, NoiseSuppression::High, NoiseSuppression::VeryHigh}) {
        VoiceOptions options;
        options.noiseSuppression = level;
        auto stage = makeStage(16000, options);
        ASSERT_TRUE(stage);
        const Samples out = run(*stage, noise, 640);
        // A positive drop is the number of dB taken away, measured in the third second, once the
        // suppressor has had time to adapt.
        const double drop = testing::powerDbfs(lastSecond(noise, 16000)) - testing::powerDbfs(lastSecond(out, 16000));
        EXPECT_GT(drop, 5.0) << noiseSuppressionName(level);
        EXPECT_GT(drop, previousDrop) << noiseSuppressionName(level);
        previousDrop = drop;
    }
}

TEST(VoiceStageEffects, AutoGainRaisesQuietSpeechAndLeavesLoudSpeechBelowClipping) {
    VoiceOptions options;
    options.autoGain = true;
    // Six seconds give the gain time to climb before the last one is measured.
    const Samples quiet = testing::voiced(16000 * 6, 16000, -36);
    auto stage = makeStage(16000, options);
    ASSERT_TRUE(stage);
    const Samples raised = run(*stage, quiet, 640);
    EXPECT_GT(testing::powerDbfs(lastSecond(raised, 16000)), testing::powerDbfs(lastSecond(quiet, 16000)) + 8.0);

    const Samples loud = testing::voiced(16000 * 4, 16000, -1);
    auto other = makeStage(16000, options);
    ASSERT_TRUE(other);
    const Samples limited = run(*other, loud, 640);
    // Speech peaking at -1 dBFS has almost no headroom, so its power may rise by 1 dB at most.
    EXPECT_LE(testing::powerDbfs(lastSecond(limited, 16000)), testing::powerDbfs(lastSecond(loud, 16000)) + 1.0);
}

TEST(VoiceStageEffects, HighPassRemovesMainsHumAndKeepsSpeechBand) {
    for (int rate : {8000, 16000, 48000}) {
        const std::size_t n = static_cast<std::size_t>(rate) * 2;
        const Samples input = testing::mix(testing::sine(n, rate, 50, 0.3), testing::sine(n, rate, 1000, 0.1));
        VoiceOptions options;
        options.highPass = true;
        auto stage = makeStage(rate, options);
        ASSERT_TRUE(stage);
        // A frame of rate / 25 is 40 ms, four whole chunks at any of these rates: 320, 640 or 1920
        // samples.
        const Samples out = run(*stage, input, static_cast<std::size_t>(rate) / 25);
        const auto in1 = lastSecond(input, rate);
        const auto out1 = lastSecond(out, rate);
        // Hum and speech band are measured separately in the same output, so a filter that merely
        // turned everything down would fail the 1000 Hz check.
        EXPECT_LT(testing::tonePowerDbfs(out1, rate, 50), testing::tonePowerDbfs(in1, rate, 50) - 10.0) << rate;
        EXPECT_NEAR(testing::tonePowerDbfs(out1, rate, 1000), testing::tonePowerDbfs(in1, rate, 1000), 1.0) << rate;
    }
}

// ---- Frames that are not whole chunks.

TEST(VoiceStageFifo, OddFramesGiveTheWholeChunkOutputDelayedByLessThanOneChunk) {
    const int rate = 48000;
    const Samples input = testing::mix(testing::sine(rate, rate, 50, 0.3), testing::voiced(rate, rate, -10));
    VoiceOptions options;
    options.highPass = true;
    auto whole = makeStage(rate, options);
    auto odd = makeStage(rate, options);
    ASSERT_TRUE(whole && odd);
    // Frames of 480 samples are exactly one chunk at 48 kHz, so this output has no added delay and
    // serves as the reference.
    const Samples reference = run(*whole, input, 480);
    // 47 999 Hz to 48 kHz cuts of 2048 frames give frames of 2048 or 2049 samples; any length works.
    const Samples delayed = run(*odd, input, 683);
    const int lag = odd->stats().addedDelaySamples;
    // Up to 479 samples can be waiting for their chunk to fill, so that is the delay needed to
    // return as many samples as came in. The first frame of 683 fills one chunk and comes back as
    // 479 zeros and 204 processed samples.
    EXPECT_EQ(lag, rate / 100 - 1);
    // The two checks below step `lag` samples into the output, so it has to be longer than that.
    ASSERT_GT(delayed.size(), static_cast<std::size_t>(lag));
    EXPECT_TRUE(std::all_of(delayed.begin(), delayed.begin() + lag, [](std::int16_t s) { return s == 0; }));
    // The last 479 reference samples are not compared, as the delayed output ends before reaching
    // them.
    EXPECT_TRUE(std::equal(delayed.begin() + lag, delayed.end(), reference.begin()));
}

// ---- Refusals: a clear error, and nothing made.

TEST(VoiceStageRefusals, UnsupportedRatesAndOptionsAreRefusedWithTheValue) {
    // `mentions` is the offending value as the message must show it, so a user can tell which
    // setting was refused.
    struct Case {
        int rate;
        VoiceOptions options;
        VoiceError error;
        std::string mentions;
    };
    VoiceOptions negativeHangover;
    negativeHangover.activity = true;
    negativeHangover.activityHangoverMs = -1;
    VoiceOptions farDelay;
    farDelay.echoCancellation = true;
    // One past the limit is the smallest delay that must be refused; the expected text, 501 ms,
    // puts the limit at 500.
    farDelay.echoDelayMs = VoiceStage::kMaxEchoDelayMs + 1;
    // The rate cases use default options, so a bad rate is refused even when no feature is
    // switched on.
    const Case cases[] = {
        {44100, {}, VoiceError::UnsupportedRate, "44100 Hz"}, {22050, {}, VoiceError::UnsupportedRate, "22050 Hz"},
        {96000, {}, VoiceError::UnsupportedRate, "96000 Hz"}, {0, {}, VoiceError::UnsupportedRate, "0 Hz"},
        {-16000, {}, VoiceError::UnsupportedRate, "-16000 Hz"},
        {16000, negativeHangover, VoiceError::BadOption, "hang-over -1 ms"},
        {16000, farDelay, VoiceError::BadOption, "echo delay 501 ms"},
    };
    for (const Case& c : cases) {
        const auto made = VoiceStage::create(c.rate, c.options);
        ASSERT_FALSE(made) << c.mentions;
        EXPECT_EQ(made.error().domain, kVoiceErrorDomain);
        EXPECT_EQ(made.error().code, static_cast<long>(c.error)) << c.mentions;
        // The message must hold both the general text for the error and, below, the specific
        // value.
        EXPECT_NE(made.error().text.find(errorText(c.error)), std::string::npos) << made.error().text;
        EXPECT_NE(made.error().text.find(c.mentions), std::string::npos) << made.error().text;
    }
}

TEST(VoiceStageRefusals, BadPlaybackIsRefusedAndTheStageGoesOn) {
    VoiceOptions options;
    options.echoCancellation = true;
    options.highPass = true;
    auto stage = makeStage(16000, options);
    ASSERT_TRUE(stage);
    const Samples some = testing::multiTone(960, 48000, 0.2);
    EXPECT_EQ(stage->feedPlayback(some, 0, 1), VoiceError::BadPlayback);
    EXPECT_EQ(stage->feedPlayback(some, 48000, 0), VoiceError::BadPlayback);
    // 959 samples cannot be split into left and right pairs, so the whole piece is refused.
    EXPECT_EQ(stage->feedPlayback(std::span(some).first(959), 48000, 2), VoiceError::BadPlayback);
    // The same audio with a valid format is accepted: 960 samples in two channels are 480 pairs,
    // or 10 ms.
    EXPECT_EQ(stage->feedPlayback(some, 48000, 2), VoiceError::None);
    Samples frame = testing::sine(640, 16000, 50, 0.3);
    stage->process(frame);
    // 640 samples at 16 kHz make four chunks of 160. The playback fed before does not add to the
    // count.
    EXPECT_EQ(stage->stats().chunksProcessed, 4u);
    EXPECT_EQ(stage->stats().libraryErrors, 0u);
}

TEST(VoiceOptionsNames, LevelsRoundTripAndUnknownNamesAreNothing) {
    // Going from level to name and back catches a level missing from either direction, or two
    // levels sharing a name.
    for (auto level : {NoiseSuppression::Off, NoiseSuppression::Low, NoiseSuppression::Moderate, NoiseSuppression::High,
                       NoiseSuppression::VeryHigh})
        EXPECT_EQ(noiseSuppressionNamed(noiseSuppressionName(level)), level);
    EXPECT_FALSE(noiseSuppressionNamed("loud"));
}

}  // namespace
}  // namespace pell::voice
