// Rate pairs the platform meets, cut into blocks the way the capture tap cuts them: frame counts,
// the fixed delay, the quality floor, and that primed per-block conversion is the stream's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "ConverterTestSupport.h"
#include "av/ConversionTimeline.h"
#include "resample/FilterDesign.h"

namespace {

using namespace resample_test;

struct Pair {
    double in, out;
};

std::string pairName(const testing::TestParamInfo<Pair>& info) {
    return std::to_string(int(info.param.in)) + "_to_" + std::to_string(int(info.param.out));
}

std::vector<Pair> allPairs() {
    std::vector<Pair> pairs;
    for (double in : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0, 192000.0})
        for (double out : {8000.0, 16000.0, 48000.0}) pairs.push_back({in, out});
    return pairs;
}

std::vector<Pair> downPairs() {
    std::vector<Pair> pairs;
    for (const Pair& p : allPairs())
        if (p.out < p.in) pairs.push_back(p);
    return pairs;
}

class ConverterRates : public testing::TestWithParam<Pair> {
protected:
    std::uint64_t up() const { return std::uint64_t(GetParam().out) / gcd(); }
    std::uint64_t down() const { return std::uint64_t(GetParam().in) / gcd(); }
    std::uint64_t gcd() const { return std::gcd(std::uint64_t(GetParam().in), std::uint64_t(GetParam().out)); }
    double lowRate() const { return std::min(GetParam().in, GetParam().out); }

    // Converts `signal` block by block to 16-bit, each block a fresh converter primed with the
    // frames before it (as many as it asks for), and returns the frames back to back.
    av::AVAudioPCMBufferRef inBlocks(const av::AVAudioPCMBuffer& signal, std::size_t blockFrames) {
        const av::AVAudioFormatRef to = int16Format(GetParam().out);
        const std::size_t frames = signal.frameLength();
        const std::size_t total = frames * up() / down();
        auto all = av::AVAudioPCMBuffer::initWithPCMFormat(to, static_cast<av::AVAudioFrameCount>(total));
        all->setFrameLength(static_cast<av::AVAudioFrameCount>(total));
        std::size_t written = 0;
        for (std::size_t at = 0; at + blockFrames <= frames; at += blockFrames) {
            auto block = slice(signal, at, blockFrames);
            const std::size_t priming = av::AVAudioConverter::initFromFormat(block->format(), to)->primingFrameCount();
            const std::size_t keep = std::min(priming, at);
            auto history = slice(signal, at - keep, keep);
            // The capture tap's capacity: frames x ratio, fraction dropped.
            const auto capacity = static_cast<std::size_t>(double(blockFrames) * (GetParam().out / GetParam().in));
            EXPECT_EQ(capacity, blockFrames * up() / down());
            const Converted r = convertOnce(block, to, capacity, history.get());
            EXPECT_EQ(r.out->frameLength(), capacity);
            EXPECT_EQ(r.inputCalls, 1);
            std::copy_n(r.out->int16ChannelData()[0], capacity, all->int16ChannelData()[0] + written);
            written += capacity;
        }
        all->setFrameLength(static_cast<av::AVAudioFrameCount>(written));
        return all;
    }
};

TEST_P(ConverterRates, ToneArrivesAfterTheStatedDelayWithinTheQualityFloor) {
    const double in = GetParam().in, out = GetParam().out;
    const double hz = 0.3 * lowRate();  // well inside the passband
    const std::size_t frames = static_cast<std::size_t>(in / 2);
    auto signal = floatBuffer(in, 1, frames, [&](unsigned, std::size_t i) { return float(sine(0.5, hz, double(i) / in)); });
    const std::size_t total = frames * up() / down();
    const Converted r = convertOnce(signal, floatFormat(out), total);
    ASSERT_EQ(r.out->frameLength(), total);
    const double delay = av::AVAudioConverter::initFromFormat(signal->format(), floatFormat(out))->latencyFrames();
    double err = 0, sig = 0;
    for (std::size_t k = static_cast<std::size_t>(3 * delay) + 64; k < total; ++k) {
        const double ideal = sine(0.5, hz, (double(k) - delay) / out);
        err += std::pow(r.out->floatChannelData()[0][k] - ideal, 2);
        sig += ideal * ideal;
    }
    EXPECT_GT(10 * std::log10(sig / err), 85.0) << "delay " << delay;
}

// Only a rate that goes down can alias.
class ConverterDownRates : public ConverterRates {};

TEST_P(ConverterDownRates, TonesAboveTheOutputNyquistAreRemoved) {
    const double in = GetParam().in, out = GetParam().out;
    const double hz = 0.5 * out * 1.15;
    const std::size_t frames = static_cast<std::size_t>(in / 4);
    auto signal = floatBuffer(in, 1, frames, [&](unsigned, std::size_t i) { return float(sine(0.5, hz, double(i) / in)); });
    const std::size_t total = frames * up() / down();
    const Converted r = convertOnce(signal, floatFormat(out), total);
    double p = 0;
    const std::size_t from = total / 4;
    for (std::size_t k = from; k < total; ++k) p += std::pow(r.out->floatChannelData()[0][k], 2);
    p /= double(total - from);
    EXPECT_GT(10 * std::log10(0.125 / p), 90.0);
}

TEST_P(ConverterRates, PrimedBlocksConcatenateToTheWholeStream) {
    const double in = GetParam().in, out = GetParam().out;
    const std::size_t frames = static_cast<std::size_t>(in / 4);
    // A sweep from 20 Hz to the lower Nyquist frequency, with a little noise.
    std::uint32_t noise = 1;
    auto signal = floatBuffer(in, 1, frames, [&](unsigned, std::size_t i) {
        const double t = double(i) / in, span = double(frames) / in;
        noise = noise * 1664525u + 1013904223u;
        const double phase = 2 * M_PI * (20 * t + (0.5 * lowRate() - 20) * t * t / (2 * span));
        return float(0.45 * std::sin(phase) + 0.01 * (double(noise >> 8) / double(1 << 24) - 0.5));
    });
    // Blocks are odd multiples of the reduced input step, so each gives a whole number of frames.
    std::vector<std::size_t> blockSizes{down()};
    for (std::size_t m : {std::size_t(7), std::size_t(4096 / down()) | 1})
        if (m * down() <= 4096 && m * down() != blockSizes.back()) blockSizes.push_back(m * down());
    const std::size_t usable = frames / (blockSizes.back()) * blockSizes.back();
    auto whole = convertOnce(slice(*signal, 0, usable), int16Format(out), usable * up() / down()).out;
    for (std::size_t blockFrames : blockSizes) {
        const std::size_t n = usable / blockFrames * blockFrames;
        auto blocks = inBlocks(*slice(*signal, 0, n), blockFrames);
        ASSERT_EQ(blocks->frameLength(), n * up() / down());
        int worst = 0;
        std::size_t at = 0;
        for (std::size_t k = 0; k < blocks->frameLength(); ++k) {
            const int d = std::abs(blocks->int16ChannelData()[0][k] - whole->int16ChannelData()[0][k]);
            if (d > worst) worst = d, at = k;
        }
        EXPECT_LE(worst, 1) << "blocks of " << blockFrames << ", frame " << at;
    }
}

TEST_P(ConverterRates, WritesTheFramesItsInputReachesAndZeroesTheRest) {
    const double in = GetParam().in, out = GetParam().out;
    for (std::size_t frames : {1, 2, 3, 7, 100, 441, 1000, 1920, 2047, 2205, 4095, 4096}) {
        auto block = floatBuffer(in, 1, frames, [](unsigned, std::size_t) { return 0.25f; });
        const std::size_t reached = (frames * up() + down() - 1) / down();
        const auto tapCapacity = static_cast<std::size_t>(double(frames) * (out / in));
        const Converted exact = convertOnce(block, int16Format(out), tapCapacity);
        EXPECT_EQ(exact.out->frameLength(), std::min(tapCapacity, reached)) << frames;
        // Room beyond what the input reaches stays silent.
        const Converted roomy = convertOnce(block, int16Format(out), reached + 5);
        EXPECT_EQ(roomy.out->frameLength(), reached) << frames;
        for (std::size_t k = reached; k < reached + 5; ++k) EXPECT_EQ(roomy.out->int16ChannelData()[0][k], 0) << frames;
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConverterRates, testing::ValuesIn(allPairs()), pairName);
INSTANTIATE_TEST_SUITE_P(Pairs, ConverterDownRates, testing::ValuesIn(downPairs()), pairName);
// Ratios with many phases: tabulated (823:3200) and blended (16000:47999, 2000:5507, 823:25600).
INSTANTIATE_TEST_SUITE_P(LargeRatios, ConverterDownRates,
                         testing::Values(Pair{48000, 12345}, Pair{47999, 16000}, Pair{44056, 16000}, Pair{384000, 12345}),
                         pairName);

TEST(ConverterDelay, CapturePairsLagByAFixedFewFramesAndPrimeWithAFewHundred) {
    for (double in : {48000.0, 44100.0}) {
        auto c = av::AVAudioConverter::initFromFormat(floatFormat(in), int16Format(16000));
        ASSERT_TRUE(c);
        EXPECT_GT(c->latencyFrames(), 0.0);
        EXPECT_LE(c->latencyFrames(), 40.0) << in;
        EXPECT_GT(c->primingFrameCount(), 0u);
        EXPECT_LE(c->primingFrameCount(), 400u) << in;
    }
    auto same = av::AVAudioConverter::initFromFormat(floatFormat(48000), int16Format(48000));
    EXPECT_EQ(same->latencyFrames(), 0.0);
    EXPECT_EQ(same->primingFrameCount(), 0u);
}

// Where the energy of an impulse at input frame at comes out (in output frames), and the delay
// the converter states.
std::pair<double, double> impulseCentre(double in, double out, std::size_t frames, std::size_t at) {
    auto block = floatBuffer(in, 1, frames, [&](unsigned, std::size_t i) { return i == at ? 0.9f : 0.0f; });
    const std::size_t total = static_cast<std::size_t>(double(frames) * out / in);
    auto r = convertOnce(block, floatFormat(out), total);
    double moment = 0, energy = 0;
    for (std::size_t k = 0; k < total; ++k) {
        const double y = r.out->floatChannelData()[0][k];
        moment += double(k) * y * y;
        energy += y * y;
    }
    return {moment / energy, av::AVAudioConverter::initFromFormat(block->format(), floatFormat(out))->latencyFrames()};
}

TEST(ConverterDelay, AnImpulseComesOutCentredOnTheStatedDelay) {
    for (const Pair& pair : {Pair{48000, 16000}, Pair{44100, 16000}, Pair{8000, 48000}, Pair{22050, 16000}}) {
        const double in = pair.in, out = pair.out;
        const std::size_t frames = 4410, at = 2205;
        const auto [centre, latency] = impulseCentre(in, out, frames, at);
        EXPECT_NEAR(centre, double(at) * out / in + latency, 0.25) << in << " -> " << out;
    }
}

// Two-stage designs: a half-band decimation by 2 first (96 kHz to 16 kHz, and 192 kHz to 32 kHz,
// the same ratio), or last, after a first stage to twice the output rate (48 kHz to 12 345 Hz and
// 96 kHz to 24 690 Hz; 47 999 and 48 001 Hz to 16 kHz, their mid frames in lanes). The delay is
// both stages' together, and an impulse lands on it as on a single stage's.
TEST(StagedDesign, AnImpulseComesOutCentredOnTheStatedDelay) {
    for (const Pair& pair : {Pair{96000, 16000}, Pair{192000, 32000}, Pair{48000, 12345}, Pair{96000, 24690}, Pair{47999, 16000},
                             Pair{48001, 16000}}) {
        const double in = pair.in, out = pair.out;
        for (const std::size_t at : {std::size_t{4000}, std::size_t{4001}, std::size_t{4003}}) {
            const std::size_t frames = 8000;
            const auto [centre, latency] = impulseCentre(in, out, frames, at);
            EXPECT_NEAR(centre, double(at) * out / in + latency, 0.25) << in << " -> " << out << " at " << at;
        }
    }
}

// The capture tap keeps stream positions within one cycle of the ratio, so a block converts to
// the same frames at positions whole cycles apart: a two-stage design's mid stream lies on the
// same input frames in every cycle.
TEST(StagedDesign, PositionsWholeCyclesApartGiveTheSameFrames) {
    for (const Pair& pair : {Pair{48000, 12345}, Pair{44100, 16000}, Pair{47999, 16000}, Pair{96000, 16000}, Pair{48001, 16000}}) {
        const av::resample::RateRatio ratio = av::resample::reduceRates(pair.in, pair.out);
        // A sixteenth of a second: more than the 600 frames taken, at every pair.
        auto block = floatBuffer(pair.in, 1, static_cast<std::size_t>(pair.in / 16), [&](unsigned, std::size_t i) {
            return float(sine(0.5, 1234.5, double(i) / pair.in) + 0.1 * std::sin(double(i) * double(i) * 1e-3));
        });
        auto preceding = floatBuffer(pair.in, 1, 9000, [&](unsigned, std::size_t i) { return float(sine(0.4, 3210.0, double(i) / pair.in)); });
        const auto to = int16Format(pair.out);
        auto convertAt = [&](std::uint64_t cycles) {
            const std::uint64_t input = 1001 + cycles * ratio.down;
            const std::uint64_t output = (input * ratio.up + ratio.down - 1) / ratio.down;
            auto converter = av::AVAudioConverter::initFromFormat(block->format(), to);
            converter->primeWithPrecedingInput(*preceding);
            converter->setStreamPosition(input, output);
            auto out = av::AVAudioPCMBuffer::initWithPCMFormat(to, 600);
            converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* s) {
                *s = av::AVAudioConverterInputStatus::HaveData;
                return block;
            });
            return out;
        };
        const auto reference = convertAt(0);
        ASSERT_GT(reference->frameLength(), 400u);
        for (const std::uint64_t cycles : {1u, 2u, 7u}) {
            const auto moved = convertAt(cycles);
            ASSERT_EQ(moved->frameLength(), reference->frameLength()) << pair.in << " -> " << pair.out;
            for (std::size_t f = 0; f < reference->frameLength(); ++f)
                ASSERT_EQ(moved->int16ChannelData()[0][f], reference->int16ChannelData()[0][f])
                    << pair.in << " -> " << pair.out << " cycles " << cycles << " frame " << f;
        }
    }
}

}  // namespace

namespace {

// Ten hours of blocks of varying length: the capacities add up to the whole recording times the
// ratio, exactly, and the positions stay within one cycle of the ratio.
TEST(ConversionTimeline, CapacitiesAddUpToTheWholeRecordingForHours) {
    struct Row {
        double in, out;
        std::uint64_t up, down;
    };
    for (const Row row : {Row{44100, 16000, 160, 441}, Row{47999, 16000, 16000, 47999}, Row{8000, 48000, 6, 1},
                          Row{384000, 12345, 823, 25600}, Row{48000, 48000, 1, 1}}) {
        auto timeline = av::ConversionTimeline::forRates(row.in, row.out);
        ASSERT_TRUE(timeline);
        std::uint32_t seed = 7;
        std::uint64_t total = 0, delivered = 0;
        const auto hours = static_cast<std::uint64_t>(10 * 3600 * row.in);
        while (total < hours) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint64_t frames = 1 + (seed >> 8) % 4096;
            const std::uint64_t capacity = timeline->capacityOf(frames);
            // The block's own truncated product, or one frame more.
            const auto alone = static_cast<std::uint64_t>(double(frames) * (row.out / row.in));
            ASSERT_TRUE(capacity == alone || capacity == alone + 1) << row.in << " -> " << row.out;
            timeline->advance(frames);
            total += frames;
            delivered += capacity;
            ASSERT_LT(timeline->inputFrame(), row.down + 4096);
        }
        EXPECT_EQ(delivered, static_cast<std::uint64_t>((unsigned __int128)total * row.up / row.down)) << row.in << " -> " << row.out;
    }
    EXPECT_FALSE(av::ConversionTimeline::forRates(0, 16000));
    EXPECT_FALSE(av::ConversionTimeline::forRates(48000, -16000));
    EXPECT_FALSE(av::ConversionTimeline::forRates(48000, INFINITY));
}

}  // namespace
