/*
 * Checks the tone source from its text form to its samples: a string is parsed into a signal, the
 * signal opens a device, and what the device's thread delivers is recorded and measured. The
 * parsing tests stop at the signal or its error. The sound tests go through parsed and render,
 * then judge frequency, peak, RMS and correlation against worked-out values. The last test swaps
 * the thread starter of the shared AudioPlatform, so it has to clear it again before its own
 * locals go away.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <system_error>
#include <thread>

#include "TestSupport.h"
#include "tone/ToneDevice.h"
#include "av/AudioPlatformErrors.h"
#include "av/config/AudioPlatform.h"

namespace av {
namespace {

using namespace pelltest;

// A refused text is recorded as a non-fatal failure and a default signal comes back, so the caller
// keeps running; gtest's fatal ASSERT macros can't be used in a function that returns a value.
ToneSignal parsed(std::string_view text) {
    auto result = parseToneSignal(text);
    if (!result.ok()) {
        ADD_FAILURE() << text << ": " << result.error()->localizedDescription();
        return {};
    }
    return result.value();
}

// Renders frames of the tone, unpaced, through the device's own thread.
std::vector<std::vector<float>> render(const ToneSignal& tone, std::size_t frames) {
    ToneSignal unpaced = tone;
    unpaced.speed = 0;
    auto device = deviceOf(openToneDevice(unpaced));
    RecordingSink sink(tone.channels);
    EXPECT_EQ(device->start(sink), nullptr);
    EXPECT_TRUE(sink.waitForFrames(frames));
    // The device's thread delivers into the sink, which is declared later and so destroyed first.
    // Stopping here ends delivery before the channels are read and the sink goes away.
    device->stop();
    std::vector<std::vector<float>> out;
    for (std::uint32_t c = 0; c < tone.channels; ++c) {
        auto x = sink.channel(c);
        // More frames than asked may arrive before the stop, so each channel is cut to the same
        // exact length. After a timed-out wait this can pad with zeros instead, but the wait has
        // then already failed the test.
        x.resize(frames);
        out.push_back(std::move(x));
    }
    return out;
}

TEST(ToneSignalParsing, AcceptsTheDocumentedForms) {
    struct Row { const char* text; ToneSignal::Kind kind; double frequency, level, rate; std::uint32_t channels; double speed; };
    // Parts left out of the text take the defaults: 1000 Hz, -20 dBFS, 48000 Hz, one channel,
    // speed 1. The frequency field keeps its 1000 for sweep, noise and silence too.
    const Row rows[] = {
        {"", ToneSignal::Kind::Sine, 1000, -20, 48000, 1, 1},
        {":1000", ToneSignal::Kind::Sine, 1000, -20, 48000, 1, 1},
        {":440.5", ToneSignal::Kind::Sine, 440.5, -20, 48000, 1, 1},
        {":sine?freq=440&level=-6&rate=48000&channels=1", ToneSignal::Kind::Sine, 440, -6, 48000, 1, 1},
        {"?rate=16000&channels=2", ToneSignal::Kind::Sine, 1000, -20, 16000, 2, 1},
        {":250?level=0&speed=4", ToneSignal::Kind::Sine, 250, 0, 48000, 1, 4},
        {":sweep?from=100&to=8000&period=2", ToneSignal::Kind::Sweep, 1000, -20, 48000, 1, 1},
        {":noise?seed=7&level=-30", ToneSignal::Kind::Noise, 1000, -30, 48000, 1, 1},
        {":silence?rate=44100&speed=0", ToneSignal::Kind::Silence, 1000, -20, 44100, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const ToneSignal tone = parsed(row.text);
        EXPECT_EQ(tone.kind, row.kind);
        EXPECT_EQ(tone.frequency, row.frequency);
        EXPECT_EQ(tone.levelDbfs, row.level);
        EXPECT_EQ(tone.sampleRate, row.rate);
        EXPECT_EQ(tone.channels, row.channels);
        EXPECT_EQ(tone.speed, row.speed);
    }
    // The table has no columns for the fields that belong to one kind, so they are checked here.
    const ToneSignal sweep = parsed(":sweep?from=100&to=8000&period=2");
    EXPECT_EQ(sweep.sweepFrom, 100);
    EXPECT_EQ(sweep.sweepTo, 8000);
    EXPECT_EQ(sweep.sweepSeconds, 2);
    EXPECT_EQ(parsed(":noise?seed=7").seed, 7u);
}

TEST(ToneSignalParsing, RefusesMalformedSignalsWithAReason) {
    // Where a text gives no rate, the limits follow from the default 48000 Hz: a 24000 Hz tone is
    // exactly half of it and already refused, and a sweep to 30000 Hz lies above that half.
    const char* bad[] = {
        "x",                           // neither ":" nor "?"
        ":square",                     // unknown kind
        ":1000?level",                 // not key=value
        ":1000?=3",                    // empty key
        ":1000?level=-6&level=-3",     // given twice
        ":1000?volume=3",              // unknown key
        ":noise?freq=440",             // key of another kind
        ":silence?from=100",
        ":1000?level=loud",            // not a number
        ":1000?level=-6dB",
        ":1000?level=3",               // above full scale
        ":1000?level=nan",
        ":0",                          // frequency out of range
        ":-5",
        ":24000",                      // at Nyquist for 48 kHz
        ":1000?rate=0",
        ":1000?rate=999",
        ":1000?rate=1e9",
        ":1000?channels=0",
        ":1000?channels=65",
        ":1000?channels=1.5",
        ":1000?speed=-1",
        ":sweep?from=5000&to=100",     // falling
        ":sweep?to=30000",             // beyond Nyquist
        ":sweep?period=0",
        ":noise?seed=0",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        auto result = parseToneSignal(text);
        // Fatal, because the lines below dereference the error.
        ASSERT_FALSE(result.ok());
        const auto& error = result.error();
        EXPECT_EQ(error->domain(), audioErrorDomain(AudioErrorLayer::Capture));
        EXPECT_EQ(error->code(), static_cast<long>(AudioErrorCode::BadDeviceString));
        // Only the prefix is fixed; the reason after it may be reworded.
        EXPECT_NE(error->localizedDescription().find("tone source: "), std::string::npos);
    }
}

TEST(ToneSource, SineHasTheAskedFrequencyAndLevel) {
    struct Row { const char* tone; double frequency, level; };
    const Row rows[] = {
        {":1000?level=-6", 1000, -6},
        {":440?level=-20&rate=44100", 440, -20},
        {":3150.5?level=-1&rate=16000&channels=2", 3150.5, -1},
        {":60?level=-40&rate=8000", 60, -40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tone);
        const ToneSignal tone = parsed(row.tone);
        const auto x = render(tone, static_cast<std::size_t>(tone.sampleRate));  // one second
        // The tolerance is relative: 0.01 Hz at 1000 Hz, 0.0006 Hz at 60 Hz.
        EXPECT_NEAR(zeroCrossingFrequency(x[0], tone.sampleRate), row.frequency, row.frequency * 1e-5);
        EXPECT_NEAR(peakDbfs(x[0]), row.level, 0.01);
        // A sine's RMS is 3.01 dB under its peak: catches a clipped or distorted wave.
        EXPECT_NEAR(rmsDbfs(x[0]), row.level - 3.0103, 0.01);
        // Further channels must repeat channel 0 sample for sample; only the two-channel row
        // enters this loop.
        for (std::size_t c = 1; c < x.size(); ++c) EXPECT_EQ(x[c], x[0]);
    }
}

TEST(ToneSource, SweepRisesExponentiallyAndRepeats) {
    const ToneSignal tone = parsed(":sweep?from=200&to=3200&period=1&rate=48000&level=-6");
    // Two periods of 48000 frames, so that the restart can be measured as well.
    const auto x = render(tone, 96000)[0];
    // Exponential: each quarter of the period multiplies the frequency by the same factor (2).
    double previous = 0;
    for (int q = 0; q < 4; ++q) {
        // A quarter is 12000 frames; the frequency is read from the 2400 around its middle, frames
        // 4800 to 7200 for the first.
        const std::size_t mid = static_cast<std::size_t>(q * 12000 + 6000);
        const double f = zeroCrossingFrequency(x, 48000, mid - 1200, mid + 1200);
        // The sweep spans a factor of 16, so the middle of the first quarter sits at 200 *
        // 16^0.125, about 283 Hz, and that of the last at 200 * 16^0.875, about 2263 Hz.
        EXPECT_NEAR(f, 200 * std::pow(16.0, (q + 0.5) / 4), f * 0.03) << "quarter " << q;
        if (q > 0) {
            EXPECT_NEAR(f / previous, 2.0, 0.06);
        }
        previous = f;
    }
    // The second period starts again from the bottom.
    EXPECT_NEAR(zeroCrossingFrequency(x, 48000, 48000, 52800), 200 * std::pow(16.0, 0.05), 15);
    EXPECT_NEAR(peakDbfs(x), -6, 0.01);
}

TEST(ToneSource, NoiseIsWithinItsLevelAndIndependentPerChannel) {
    const ToneSignal tone = parsed(":noise?level=-12&channels=2");
    const auto x = render(tone, 48000);
    const double amplitude = std::pow(10.0, -12 / 20.0);
    for (const auto& channel : x) {
        EXPECT_LE(peakDbfs(channel), -12 + 1e-4);
        // Among 48000 uniform draws the largest comes very near the limit; -12.1 dBFS is about
        // 98.9% of the amplitude, so noise scaled too low fails here.
        EXPECT_GT(peakDbfs(channel), -12.1);
        // Uniform noise: RMS is the peak divided by the square root of three.
        EXPECT_NEAR(rmsDbfs(channel), 20 * std::log10(amplitude / std::sqrt(3.0)), 0.2);
        EXPECT_NEAR(std::accumulate(channel.begin(), channel.end(), 0.0) / channel.size(), 0.0, 0.01);
    }
    // The ratio is 1 for identical channels and near 0 for independent ones, where chance alone
    // gives about 1/sqrt(48000), or 0.005.
    double cross = 0, energy = 0;
    for (std::size_t i = 0; i < x[0].size(); ++i) {
        cross += double{x[0][i]} * x[1][i];
        energy += double{x[0][i]} * x[0][i];
    }
    EXPECT_LT(std::fabs(cross / energy), 0.05);
}

TEST(ToneSource, SilenceIsZeroAndDescriptionsSayWhatPlays) {
    const auto x = render(parsed(":silence"), 4800)[0];
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; }));
    // The speed is left out at 1, reads "unpaced" at 0 and is given as a number otherwise; silence
    // has no level to show.
    EXPECT_EQ(parsed(":1000").describe(), "tone: 1000 Hz sine, -20 dBFS, 48000 Hz, 1 ch");
    EXPECT_EQ(parsed(":silence?rate=16000&speed=0").describe(), "tone: silence, 16000 Hz, 1 ch, unpaced");
    EXPECT_EQ(parsed(":noise?channels=2&speed=2").describe(), "tone: white noise, -20 dBFS, 48000 Hz, 2 ch, speed 2");
}

}  // namespace
}  // namespace av

namespace av {
namespace {

// A device whose thread cannot be made fails its start with an error, and starts once threads
// can be made again; the same for the engine in front of it.
TEST(DeviceThreads, NoThreadIsAStartErrorNeverAThrowOrAWedge) {
    auto& platform = AudioPlatform::shared();
    std::atomic<bool> refuse{true};
    platform.setThreadStarter([&](std::function<void()> body) {
        // The same exception std::thread throws when the system can't make a thread, so the device
        // meets the real failure.
        if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    });
    auto device = deviceOf(openToneDevice(parsed(":sine")));
    RecordingSink sink(1);
    const auto error = device->start(sink);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), static_cast<long>(AudioErrorCode::DeviceStartFailed));
    EXPECT_NE(error->localizedDescription().find("no source thread"), std::string::npos) << error->localizedDescription();
    EXPECT_FALSE(device->isRunning());
    // Stopping after a failed start must return and leave the device fit for the second start
    // below.
    device->stop();

    refuse = false;
    EXPECT_EQ(device->start(sink), nullptr);
    EXPECT_TRUE(sink.waitForFrames(480));
    device->stop();
    // The platform is shared by the whole process and the starter holds a reference to the local
    // refuse, so it must not outlive this test.
    platform.setThreadStarter({});
}

}  // namespace
}  // namespace av
