// The capture tap at every pair of device and target rates, fed blocks of every kind of length:
// its frames, back to back, are one conversion of the whole recording, as long as the recording
// times the ratio, clean at 16 bits, and no block edge shows.
//
// PELL_LONG_RATE_TABLE=1 draws ten times the random pairs and feeds the small blocks throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "av/AVAudioConverter.h"
#include "engine/CaptureTap.h"
#include "engine/RecorderState.h"
#include "support/Signals.h"

namespace pell::testing {
namespace {

bool longRun() {
    const char* value = std::getenv("PELL_LONG_RATE_TABLE");
    return value && *value && std::string(value) != "0";
}

struct RatePair {
    std::uint32_t device, target;
};

std::string describe(const RatePair& p) { return std::to_string(p.device) + " -> " + std::to_string(p.target); }

constexpr std::size_t kAnalysisFrames = 2048;

// An odd FFT bin of the output rate near `hz`: the 16-bit rounding error then repeats only once
// per analysis, and spreads over the band.
double onBin(double hz, double rate) {
    return double(static_cast<std::uint64_t>(std::round(hz * kAnalysisFrames / rate)) | 1) * rate / kAnalysisFrames;
}

struct Signal {
    std::vector<float> channel0, channel1;
    double toneHz = 0;  // 0 for the sweep
};

// A -6 dBFS tone on an analysis bin well inside the passband, or a sweep across the passband;
// channel 1 carries noise that must not reach the caller.
Signal makeSignal(const RatePair& p, std::size_t frames, bool tone) {
    const double device = p.device, passband = 0.4 * std::min(p.device, p.target);
    Signal s;
    s.toneHz = tone ? onBin(0.82 * passband, p.target) : 0.0;
    s.channel0.resize(frames);
    s.channel1.resize(frames);
    std::uint32_t noise = p.device ^ p.target;
    const double span = double(frames) / device;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / device;
        const double phase = tone ? 2 * M_PI * s.toneHz * t : 2 * M_PI * (20 * t + (passband - 20) * t * t / (2 * span));
        s.channel0[i] = static_cast<float>(0.5 * std::sin(phase));
        noise = noise * 1664525u + 1013904223u;
        s.channel1[i] = static_cast<float>(double(noise >> 8) / double(1 << 24) - 0.5);
    }
    return s;
}

// Block lengths that cover `frames`. Runs of tiny blocks cover only the start of the recording
// (then the engine's 2048-frame blocks take over) unless the long run asks for them throughout.
std::vector<std::uint32_t> schedule(const std::string& kind, std::size_t frames, std::uint32_t seed) {
    std::vector<std::uint32_t> lengths;
    std::mt19937 rng(seed);
    std::size_t done = 0;
    auto add = [&](std::size_t n) {
        n = std::min(n, frames - done);
        lengths.push_back(static_cast<std::uint32_t>(n));
        done += n;
    };
    const std::size_t tinyBlocks = longRun() ? SIZE_MAX : 200;
    while (done < frames) {
        if (kind == "2048") add(2048);
        else if (kind == "1" || kind == "7") add(lengths.size() < tinyBlocks ? std::stoul(kind) : 2048);
        else if (kind == "441" || kind == "1985") add(std::stoul(kind));
        else add(rng() % 4 == 0 ? 1 + rng() % 16 : 1 + rng() % 4096);  // varying, now and then tiny
    }
    return lengths;
}

struct Delivered {
    std::vector<std::int16_t> samples;
    std::vector<std::size_t> edges;  // output index at which each block's frame begins
};

av::AVAudioFormatRef floatFormat(double rate, unsigned channels) {
    return av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, rate, channels, false);
}
av::AVAudioFormatRef int16Format(double rate, unsigned channels) {
    return av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, rate, channels, false);
}

// Feeds the signal through a capture tap, block by block, as the engine does.
Delivered throughTheTap(const RatePair& p, const Signal& s, unsigned channels, const std::vector<std::uint32_t>& lengths) {
    setTargetSampleRate(p.target);
    Delivered d;
    auto options = std::make_shared<StartAudioRecordOptions>();
    options->setOnFrame(OnFrameCallback::make([&d](kest::Value v) {
        const auto samples = pelltest::samplesOf(*v.as<kest::ByteArray>());
        d.edges.push_back(d.samples.size());
        d.samples.insert(d.samples.end(), samples.begin(), samples.end());
    }));
    const auto in = floatFormat(p.device, channels);
    CaptureTap tap(in, int16Format(p.target, channels), options);
    std::size_t at = 0;
    for (std::uint32_t n : lengths) {
        auto block = av::AVAudioPCMBuffer::initWithPCMFormat(in, n);
        block->setFrameLength(n);
        std::copy_n(s.channel0.begin() + at, n, block->floatChannelData()[0]);
        if (channels > 1) std::copy_n(s.channel1.begin() + at, n, block->floatChannelData()[1]);
        tap(block, av::AVAudioTime{static_cast<std::int64_t>(at), double(p.device)});
        at += n;
    }
    return d;
}

// Channel 0 of the whole recording in one conversion.
std::vector<std::int16_t> wholeConversion(const RatePair& p, const Signal& s, std::size_t outputFrames) {
    auto whole = av::AVAudioPCMBuffer::initWithPCMFormat(floatFormat(p.device, 1), static_cast<av::AVAudioFrameCount>(s.channel0.size()));
    whole->setFrameLength(static_cast<av::AVAudioFrameCount>(s.channel0.size()));
    std::copy(s.channel0.begin(), s.channel0.end(), whole->floatChannelData()[0]);
    auto out = av::AVAudioPCMBuffer::initWithPCMFormat(int16Format(p.target, 1), static_cast<av::AVAudioFrameCount>(outputFrames));
    auto converter = av::AVAudioConverter::initFromFormat(whole->format(), out->format());
    converter->convertToBuffer(*out, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
        *status = av::AVAudioConverterInputStatus::HaveData;
        return whole;
    });
    return {out->int16ChannelData()[0], out->int16ChannelData()[0] + out->frameLength()};
}

// The tone's power against everything else from the first bin to the passband edge, over
// kAnalysisFrames frames from `from`. The tone sits on a bin, so no window is needed.
double passbandSnrDb(const std::vector<std::int16_t>& x, std::size_t from, double toneHz, const RatePair& p) {
    std::vector<std::complex<double>> a(kAnalysisFrames);
    for (std::size_t k = 0; k < kAnalysisFrames; ++k) a[k] = x[from + k] / 32768.0;
    pelltest::fft(a);
    const auto toneBin = static_cast<std::size_t>(std::lround(toneHz * kAnalysisFrames / p.target));
    const auto edgeBin = static_cast<std::size_t>(0.4375 * std::min(p.device, p.target) * kAnalysisFrames / p.target);
    double tone = 0, rest = 1e-30;
    for (std::size_t b = 1; b <= edgeBin; ++b) (b == toneBin ? tone : rest) += std::norm(a[b]);
    return 10 * std::log10(tone / rest);
}

// Largest deviation from the least-squares fit of the tone, within 2 frames of a block edge and
// elsewhere, in 16-bit steps, over [from, to).
std::pair<double, double> edgeAndMiddleError(const Delivered& d, std::size_t from, std::size_t to, double toneHz, double rate) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (std::size_t k = from; k < to; ++k) {
        const double w = 2 * M_PI * toneHz * double(k) / rate, sn = std::sin(w), cs = std::cos(w), x = d.samples[k];
        ss += sn * sn, cc += cs * cs, sc += sn * cs, xs += x * sn, xc += x * cs;
    }
    const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    std::vector<bool> nearEdge(d.samples.size() + 2, false);
    for (std::size_t e : d.edges)
        for (std::size_t k = e >= 2 ? e - 2 : 0; k < std::min(e + 2, nearEdge.size()); ++k) nearEdge[k] = true;
    double edge = 0, middle = 0;
    for (std::size_t k = from; k < to; ++k) {
        const double w = 2 * M_PI * toneHz * double(k) / rate;
        const double error = std::fabs(d.samples[k] - (a * std::sin(w) + b * std::cos(w)));
        double& worst = nearEdge[k] ? edge : middle;
        worst = std::max(worst, error);
    }
    return {edge, middle};
}

// Every check for one rate pair: both signals, every block schedule.
void checkPair(const RatePair& p, unsigned channels) {
    SCOPED_TRACE(describe(p));
    const std::uint64_t g = std::gcd(p.device, p.target), up = p.target / g, down = p.device / g;
    const double ratio = double(p.target) / double(p.device);
    const double latency = av::AVAudioConverter::initFromFormat(floatFormat(p.device, 1), int16Format(p.target, 1))->latencyFrames();
    const auto settled = static_cast<std::size_t>(std::ceil(3 * latency)) + 16;
    const std::size_t frames = std::max<std::size_t>(12000, static_cast<std::size_t>(double(settled + kAnalysisFrames + 16) / ratio) + 1);
    const std::size_t expected = static_cast<std::size_t>(frames * up / down);

    for (bool tone : {true, false}) {
        const Signal s = makeSignal(p, frames, tone);
        const auto whole = wholeConversion(p, s, expected);
        ASSERT_EQ(whole.size(), expected);
        if (tone) {
            EXPECT_GE(passbandSnrDb(whole, settled, s.toneHz, p), 90.0) << "one conversion";
        }
        for (const char* kind : {"2048", "1", "7", "441", "1985", "varying"}) {
            SCOPED_TRACE(std::string(tone ? "tone" : "sweep") + ", blocks of " + kind);
            const Delivered d = throughTheTap(p, s, channels, schedule(kind, frames, p.device + p.target));
            ASSERT_EQ(d.samples.size(), expected);
            std::size_t differing = 0, first = 0;
            for (std::size_t k = 0; k < expected; ++k)
                if (d.samples[k] != whole[k] && differing++ == 0) first = k;
            ASSERT_EQ(differing, 0u) << "first at output frame " << first << " of " << expected;
            if (!tone) continue;
            EXPECT_GE(passbandSnrDb(d.samples, settled, s.toneHz, p), 90.0);
            // Tiny blocks make every frame an edge: there is no middle to compare with.
            if (std::string(kind) == "1" || std::string(kind) == "7") continue;
            const auto [edge, middle] = edgeAndMiddleError(d, settled, expected, s.toneHz, p.target);
            EXPECT_LE(edge, middle + 0.25);
        }
    }
}

struct TargetRateGuard {
    ~TargetRateGuard() { setTargetSampleRate(16000.0); }
};

// The device rates users meet, against every target up to six times the device rate.
class CaptureTapDeviceRates : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CaptureTapDeviceRates, EveryTargetGivesTheWholeConversionInAnyBlocks) {
    TargetRateGuard restore;
    for (std::uint32_t target : {8000u, 11025u, 12345u, 16000u, 22050u, 24000u, 48000u}) {
        if (target > 6ull * GetParam()) continue;
        checkPair({GetParam(), target}, 2);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, CaptureTapDeviceRates,
                         ::testing::Values(8000u, 11025u, 16000u, 22050u, 32000u, 44056u, 44100u, 47999u, 48000u, 88200u,
                                           96000u, 192000u, 384000u),
                         [](const auto& rate) { return std::to_string(rate.param) + "Hz"; });

// Pairs drawn from a fixed seed: devices 8 to 384 kHz, targets 8 to 48 kHz, at most six times up.
std::vector<RatePair> drawnPairs(std::size_t count) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<std::uint32_t> device(8000, 384000), target(8000, 48000);
    std::vector<RatePair> pairs;
    while (pairs.size() < count) {
        const RatePair p{device(rng), target(rng)};
        if (p.target <= 6ull * p.device) pairs.push_back(p);
    }
    return pairs;
}

constexpr std::size_t kDrawnGroups = 8;

class CaptureTapDrawnRates : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CaptureTapDrawnRates, EachPairGivesTheWholeConversionInAnyBlocks) {
    TargetRateGuard restore;
    const std::size_t perGroup = longRun() ? 300 : 30;
    const auto pairs = drawnPairs(perGroup * kDrawnGroups);
    for (std::size_t i = GetParam(); i < pairs.size(); i += kDrawnGroups) {
        checkPair(pairs[i], 1);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeded, CaptureTapDrawnRates, ::testing::Range<std::size_t>(0, kDrawnGroups));

// A change of targetSampleRate mid-recording: up to the change the frames are the recording's
// conversion at the start rate; from the block the change is read for, they are one conversion
// at the new rate of the rest of the recording, primed with the audio before it, and as long as
// that rest times the new ratio.
TEST(CaptureTapRateChange, FramesAfterAChangeAreACleanConversionAtTheNewRate) {
    TargetRateGuard restore;
    struct Row {
        std::uint32_t device, before, after;
    };
    for (const Row row : {Row{44100, 16000, 8000}, Row{22050, 16000, 12345}, Row{47999, 16000, 48000}}) {
        SCOPED_TRACE(std::to_string(row.device) + ": " + std::to_string(row.before) + " -> " + std::to_string(row.after));
        const RatePair first{row.device, row.before}, second{row.device, row.after};
        const std::size_t frames = 3 * row.device;
        const Signal s = makeSignal(second, frames, true);
        const auto lengths = schedule("varying", frames, row.device);
        const std::size_t changeAt = lengths.size() / 2;
        const std::size_t changeFrame = std::accumulate(lengths.begin(), lengths.begin() + changeAt, std::size_t{0});

        setTargetSampleRate(row.before);
        std::vector<std::int16_t> delivered;
        std::size_t deliveredBefore = 0;
        auto options = std::make_shared<StartAudioRecordOptions>();
        options->setOnFrame(OnFrameCallback::make([&](kest::Value v) {
            const auto samples = pelltest::samplesOf(*v.as<kest::ByteArray>());
            delivered.insert(delivered.end(), samples.begin(), samples.end());
        }));
        const auto in = floatFormat(row.device, 1);
        CaptureTap tap(in, int16Format(row.before, 1), options);
        std::size_t at = 0;
        for (std::size_t b = 0; b < lengths.size(); ++b) {
            if (b == changeAt) {
                deliveredBefore = delivered.size();
                setTargetSampleRate(row.after);
            }
            auto block = av::AVAudioPCMBuffer::initWithPCMFormat(in, lengths[b]);
            block->setFrameLength(lengths[b]);
            std::copy_n(s.channel0.begin() + at, lengths[b], block->floatChannelData()[0]);
            tap(block, av::AVAudioTime{});
            at += lengths[b];
        }

        const auto wholeBefore = wholeConversion(first, s, frames * row.before / row.device);
        ASSERT_EQ(deliveredBefore, changeFrame * std::uint64_t{row.before} / row.device);
        EXPECT_TRUE(std::equal(delivered.begin(), delivered.begin() + deliveredBefore, wholeBefore.begin()));

        // The rest in one conversion at the new rate, primed with everything before it.
        const std::size_t rest = frames - changeFrame;
        const std::size_t restFrames = static_cast<std::size_t>(rest * std::uint64_t{row.after} / row.device);
        auto past = av::AVAudioPCMBuffer::initWithPCMFormat(in, static_cast<av::AVAudioFrameCount>(changeFrame));
        past->setFrameLength(static_cast<av::AVAudioFrameCount>(changeFrame));
        std::copy_n(s.channel0.begin(), changeFrame, past->floatChannelData()[0]);
        auto remainder = av::AVAudioPCMBuffer::initWithPCMFormat(in, static_cast<av::AVAudioFrameCount>(rest));
        remainder->setFrameLength(static_cast<av::AVAudioFrameCount>(rest));
        std::copy_n(s.channel0.begin() + changeFrame, rest, remainder->floatChannelData()[0]);
        auto expected = av::AVAudioPCMBuffer::initWithPCMFormat(int16Format(row.after, 1), static_cast<av::AVAudioFrameCount>(restFrames));
        auto converter = av::AVAudioConverter::initFromFormat(in, expected->format());
        converter->primeWithPrecedingInput(*past);
        converter->convertToBuffer(*expected, nullptr, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
            *status = av::AVAudioConverterInputStatus::HaveData;
            return remainder;
        });
        ASSERT_EQ(delivered.size() - deliveredBefore, restFrames);
        const std::vector<std::int16_t> after(delivered.begin() + deliveredBefore, delivered.end());
        EXPECT_TRUE(std::equal(after.begin(), after.end(), expected->int16ChannelData()[0]));
        EXPECT_GE(passbandSnrDb(after, 64, s.toneHz, second), 90.0);
    }
}

}  // namespace
}  // namespace pell::testing
