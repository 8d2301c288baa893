#include <gtest/gtest.h>

#include <vector>

#include "VoiceSignals.h"
#include "pell/voice/VoiceStage.h"

namespace pell::voice {
namespace {

using testing::Samples;
constexpr int kRate = 16000;
constexpr std::size_t ms(int m) { return static_cast<std::size_t>(m) * kRate / 1000; }

struct Segment {
    std::size_t start, end;  // samples
};

// Three speech segments between seconds of quiet noise; the last one has a 200 ms pause inside.
struct Scene {
    Samples audio;
    std::vector<Segment> segments;
};

Scene scene() {
    Scene s;
    auto add = [&s](Samples part, bool speech) {
        if (speech) s.segments.push_back({s.audio.size(), s.audio.size() + part.size()});
        s.audio.insert(s.audio.end(), part.begin(), part.end());
    };
    add(testing::silence(ms(1000)), false);
    add(testing::voiced(ms(1200), kRate, -10), true);
    add(testing::silence(ms(1000)), false);
    add(testing::voiced(ms(800), kRate, -14), true);
    add(testing::silence(ms(1000)), false);
    add(testing::concat({testing::voiced(ms(700), kRate, -10), testing::silence(ms(200)), testing::voiced(ms(700), kRate, -10)}), true);
    add(testing::silence(ms(1000)), false);
    s.audio = testing::mix(s.audio, testing::whiteNoise(s.audio.size(), -55));
    return s;
}

struct Heard {
    SpeechEvent event;
    std::size_t reportedAt;  // output samples emitted when it was reported
};

std::vector<Heard> listen(VoiceStage& stage, Samples audio, std::size_t frame) {
    std::vector<Heard> heard;
    for (std::size_t at = 0; at < audio.size(); at += frame) {
        const std::size_t n = std::min(frame, audio.size() - at);
        for (const SpeechEvent& e : stage.process(std::span(audio).subspan(at, n))) heard.push_back({e, at + n});
    }
    return heard;
}

struct EventCase {
    int hangoverMs;
    std::size_t frame;
    bool processAudio;  // with high-pass, so the stage runs its FIFO and may lag
    std::size_t expectedSegments;
};

class SpeechEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(SpeechEvents, StartAndEndAlternateOncePerSegmentNearItsEdges) {
    const EventCase c = GetParam();
    const Scene s = scene();
    VoiceOptions options;
    options.activity = true;
    options.activityHangoverMs = c.hangoverMs;
    options.highPass = c.processAudio;
    auto made = VoiceStage::create(kRate, options);
    ASSERT_TRUE(made) << made.error().text;
    const std::vector<Heard> heard = listen(*made.value(), s.audio, c.frame);
    const std::size_t lag = static_cast<std::size_t>(made.value()->stats().addedDelaySamples);

    ASSERT_EQ(heard.size(), 2 * c.expectedSegments);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const SpeechEvent& e = heard[i].event;
        EXPECT_EQ(e.kind, i % 2 == 0 ? SpeechEvent::Kind::Start : SpeechEvent::Kind::End) << i;
        if (i > 0) {
            EXPECT_GE(e.position, heard[i - 1].event.position) << i;
        }
        // An end is only known once the hang-over has passed after it.
        if (e.kind == SpeechEvent::Kind::End) {
            EXPECT_GE(heard[i].reportedAt + lag, e.position + ms(c.hangoverMs)) << i;
        }
    }
    // Every segment holds its own start and end, each within 100 ms of its edge (in the output).
    std::size_t event = 0;
    for (const Segment& seg : s.segments) {
        const std::size_t pieces = c.expectedSegments > s.segments.size() && &seg == &s.segments.back() ? 2 : 1;
        ASSERT_LE(event + 2 * pieces, heard.size());
        EXPECT_NEAR(double(heard[event].event.position), double(seg.start + lag), double(ms(100)));
        EXPECT_NEAR(double(heard[event + 2 * pieces - 1].event.position), double(seg.end + lag), double(ms(100)));
        event += 2 * pieces;
    }
}

INSTANTIATE_TEST_SUITE_P(HangoversAndFramings, SpeechEvents,
                         ::testing::Values(EventCase{400, 640, false, 3},   // the pause is bridged
                                           EventCase{400, 683, true, 3},    // odd frames through the FIFO
                                           EventCase{100, 640, false, 4})); // the pause ends a segment

TEST(SpeechEventsQuiet, NoiseAloneStartsNothing) {
    VoiceOptions options;
    options.activity = true;
    auto made = VoiceStage::create(kRate, options);
    ASSERT_TRUE(made);
    EXPECT_TRUE(listen(*made.value(), testing::whiteNoise(ms(5000), -50), 640).empty());
    EXPECT_FALSE(made.value()->speaking());
}

}  // namespace
}  // namespace pell::voice
