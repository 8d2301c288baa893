#include <gtest/gtest.h>

#include "VoiceSignals.h"
#include "VoiceGate.h"

namespace pellrec {
namespace {

using pell::voice::testing::Samples;
constexpr int kRate = 16000;
constexpr std::size_t ms(int m) { return static_cast<std::size_t>(m) * kRate / 1000; }

std::vector<std::uint8_t> bytesOf(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> bytes;
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

Samples samplesOf(std::span<const std::uint8_t> bytes) {
    Samples samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

// 1.5 s of quiet, 1.2 s of speech, 3 s of quiet, 1 s of speech, 1 s of quiet.
Samples scene() {
    using namespace pell::voice::testing;
    const Samples speech = concat({silence(ms(1500)), voiced(ms(1200), kRate, -10), silence(ms(3000)), voiced(ms(1000), kRate, -10),
                                   silence(ms(1000))});
    return mix(speech, whiteNoise(speech.size(), -55));
}

struct Written {
    Samples audio;
    std::size_t inputWhenStopped = 0;  // input samples given when the silence limit was reached; 0 if never
};

Written record(VoiceGate& gate, const Samples& input) {
    Written written;
    for (std::size_t at = 0; at < input.size(); at += 640) {
        const auto bytes = bytesOf(std::span(input).subspan(at, std::min<std::size_t>(640, input.size() - at)));
        const Samples out = samplesOf(gate.process(bytes));
        written.audio.insert(written.audio.end(), out.begin(), out.end());
        if (gate.silenceReached() && !written.inputWhenStopped) written.inputWhenStopped = at + bytes.size() / 2;
    }
    return written;
}

std::unique_ptr<VoiceGate> makeGate(const VoiceRequest& request) {
    auto made = VoiceGate::create(request, kRate, std::make_shared<Terminal>(false, true), nullptr);
    if (!made) {
        ADD_FAILURE() << made.error();
        return nullptr;
    }
    return std::move(made).value();
}

TEST(VoiceGate, StartOnSpeechWritesFromTheFirstSpeechOnAndNothingBefore) {
    VoiceRequest request;
    request.startOnSpeech = true;
    request.activity = true;
    auto gate = makeGate(request);
    ASSERT_TRUE(gate);
    const Samples input = scene();
    const Written written = record(*gate, input);
    // Where the stage itself dates the first speech, in the same frames.
    pell::voice::VoiceOptions activity;
    activity.activity = true;
    auto stage = pell::voice::VoiceStage::create(kRate, activity);
    ASSERT_TRUE(stage);
    std::optional<std::uint64_t> firstSpeech;
    Samples copy = input;
    for (std::size_t at = 0; at < copy.size() && !firstSpeech; at += 640)
        for (const auto& e : stage.value()->process(std::span(copy).subspan(at, std::min<std::size_t>(640, copy.size() - at))))
            if (!firstSpeech) firstSpeech = e.position;
    ASSERT_TRUE(firstSpeech);
    EXPECT_NEAR(double(*firstSpeech), double(ms(1500)), double(ms(100)));
    // Activity alone leaves the audio as it came: the file is the input from that sample on.
    const std::size_t skipped = input.size() - written.audio.size();
    EXPECT_EQ(skipped, *firstSpeech);
    EXPECT_TRUE(std::equal(written.audio.begin(), written.audio.end(), input.begin() + static_cast<std::ptrdiff_t>(skipped)));
    EXPECT_EQ(gate->segments(), 2u);
    EXPECT_FALSE(gate->silenceReached());
}

TEST(VoiceGate, StopAfterSilenceEndsOnlyAfterThatMuchQuietAndWritesNothingMore) {
    struct Case {
        double seconds;
        bool stops;
        int stopsAfterMs;  // of input, when it stops
    };
    // The first quiet stretch after speech is 3 s (speech ends near 2.7 s): 2 s stops there, 3.5 s never.
    for (const Case c : {Case{2.0, true, 2700 + 2000}, Case{3.5, false, 0}, Case{1.0, true, 1000}}) {
        VoiceRequest request;
        request.stopAfterSilence = c.seconds;
        request.activity = true;
        auto gate = makeGate(request);
        ASSERT_TRUE(gate);
        const Written written = record(*gate, scene());
        EXPECT_EQ(gate->silenceReached(), c.stops) << c.seconds;
        if (!c.stops) continue;
        // Quiet from the start counts: with 1 s the leading 1.5 s of quiet is enough.
        EXPECT_NEAR(double(written.inputWhenStopped), double(ms(c.stopsAfterMs)), double(ms(150))) << c.seconds;
        EXPECT_LE(written.audio.size(), written.inputWhenStopped) << c.seconds;
    }
}

TEST(VoiceGate, ARateTheStageCannotProcessIsRefusedClearly) {
    VoiceRequest request;
    request.highPass = true;
    auto made = VoiceGate::create(request, 44100, std::make_shared<Terminal>(false, true), nullptr);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().find("44100 Hz"), std::string::npos);
}

}  // namespace
}  // namespace pellrec
