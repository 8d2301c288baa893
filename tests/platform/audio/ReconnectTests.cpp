#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "av/AVAudioEngine.h"
#include "av/AudioPlatformErrors.h"
#include "av/backend/CaptureDevice.h"
#include "av/config/AudioPlatform.h"
#include "support/Waiting.h"

// A device that fails under a running recording is reopened through the platform's factory; these
// tests stand a small fake server behind that factory, which a test kills and brings back.
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the factory opens while it is up: a device at its current format, which delivers what the
// test hands to deliver() on the test's thread, as a device callback would.
class FakeServer {
public:
    struct Format {
        double rate;
        std::uint32_t channels;
    };

    explicit FakeServer(Format format, bool followsDefault) : format_(format), followsDefault_(followsDefault) {}

    av::CaptureDeviceOrError open();
    // The server goes away: the started device fails, and nothing opens until restart.
    void kill() {
        av::CaptureSink* sink = nullptr;
        {
            std::lock_guard lock(mutex_);
            up_ = false;
            sink = std::exchange(sink_, nullptr);
        }
        if (sink) sink->deviceFailed("the fake server went away");
    }
    void restart(Format format) {
        std::lock_guard lock(mutex_);
        format_ = format;
        up_ = true;
    }
    // How deliverSine hands its pieces over: in real time, or all at once as a server that went
    // on after a stall posts the time it missed (its first piece a moment before the rest, as a
    // burst comes in several reads).
    enum class Pacing { RealTime, Burst };
    // Delivers a sine of the given frequency, phase-continuous across calls at one rate, in 10 ms
    // pieces; false when no device is started.
    bool deliverSine(double seconds, double frequency, Pacing pacing = Pacing::RealTime);
    bool started() const {
        std::lock_guard lock(mutex_);
        return sink_ != nullptr;
    }
    void attach(av::CaptureSink* sink) {
        std::lock_guard lock(mutex_);
        sink_ = sink;
    }
    void detach(av::CaptureSink* sink) {
        std::lock_guard lock(mutex_);
        if (sink_ == sink) sink_ = nullptr;
    }
    int opens() const { return opens_.load(); }

    // Delivered frames at each device rate, and the first deliveries' wall time.
    std::vector<std::pair<double, std::uint64_t>> spans;
    std::optional<Clock::time_point> firstDelivery;
    // Whether the devices opened from now on say they deliver in real time, as a server's do.
    std::atomic<bool> realTime{false};

private:
    class Device;
    mutable std::mutex mutex_;
    Format format_;
    const bool followsDefault_;
    bool up_ = true;
    av::CaptureSink* sink_ = nullptr;
    double phase_ = 0;
    std::atomic<int> opens_{0};
};

class FakeServer::Device final : public av::CaptureDevice {
public:
    Device(FakeServer& server, Format format) : server_(server), format_(format) {}
    ~Device() override { stop(); }
    std::string description() const override { return "fake: " + std::to_string(static_cast<int>(format_.rate)) + " Hz"; }
    av::CaptureFormat format() const override { return {format_.rate, format_.channels}; }
    bool followsDefault() const override { return server_.followsDefault_; }
    bool deliversInRealTime() const override { return realTime_; }
    kest::NSErrorRef start(av::CaptureSink& sink) override {
        sink_ = &sink;
        server_.attach(&sink);
        return nullptr;
    }
    void stop() noexcept override {
        if (sink_) server_.detach(sink_);
    }

private:
    FakeServer& server_;
    const Format format_;
    const bool realTime_ = server_.realTime.load();
    av::CaptureSink* sink_ = nullptr;
};

av::CaptureDeviceOrError FakeServer::open() {
    std::lock_guard lock(mutex_);
    ++opens_;
    if (!up_) return av::makeAudioError(av::AudioErrorCode::NoServer, "no fake server answers");
    return av::CaptureDeviceRef(std::make_unique<Device>(*this, format_));
}

bool FakeServer::deliverSine(double seconds, double frequency, Pacing pacing) {
    const Format format = [&] {
        std::lock_guard lock(mutex_);
        return format_;
    }();
    const auto piece = static_cast<std::uint32_t>(format.rate / 100);
    const auto pieces = static_cast<int>(std::lround(seconds * 100));
    std::vector<std::vector<float>> channels(format.channels, std::vector<float>(piece));
    std::vector<const float*> pointers;
    for (auto& c : channels) pointers.push_back(c.data());
    if (spans.empty() || spans.back().first != format.rate) spans.emplace_back(format.rate, 0);
    const auto begin = Clock::now();
    if (!firstDelivery) firstDelivery = begin;
    for (int p = 0; p < pieces; ++p) {
        if (pacing == Pacing::RealTime) std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (p + 1)));
        else if (p == 1) std::this_thread::sleep_for(10ms);
        for (std::uint32_t i = 0; i < piece; ++i) {
            const auto s = static_cast<float>(0.5 * std::sin(phase_));
            for (auto& c : channels) c[i] = s;
            phase_ += 2 * std::numbers::pi * frequency / format.rate;
        }
        std::lock_guard lock(mutex_);
        if (!sink_) return false;
        sink_->deliver(pointers.data(), piece);
        spans.back().second += piece;
    }
    return true;
}

// What the platform's observer heard, and what the tap got.
struct Heard final : av::CaptureObserver {
    void deviceChanged(const av::RecordingDevice& device, const std::string&) noexcept override {
        std::lock_guard lock(mutex);
        changes.push_back(device.sampleRate);
    }
    void captureGap(std::uint64_t frames, double rate, av::CaptureGapKind, const std::string&) noexcept override {
        std::lock_guard lock(mutex);
        gapSeconds += static_cast<double>(frames) / rate;
        ++gaps;
    }
    void deviceEnded(av::CaptureEndReason reason, const std::string&) noexcept override {
        std::lock_guard lock(mutex);
        ends.push_back(reason);
    }
    std::size_t changeCount() const {
        std::lock_guard lock(mutex);
        return changes.size();
    }
    std::vector<av::CaptureEndReason> endsHeard() const {
        std::lock_guard lock(mutex);
        return ends;
    }
    mutable std::mutex mutex;
    std::vector<av::CaptureEndReason> ends;
    std::vector<double> changes;
    double gapSeconds = 0;
    int gaps = 0;
};

class Reconnect : public testing::Test {
protected:
    void open(FakeServer::Format format, bool followsDefault, std::optional<std::chrono::milliseconds> limit, bool realTime = false) {
        server = std::make_unique<FakeServer>(format, followsDefault);
        server->realTime = realTime;
        auto settings = av::AudioPlatform::shared().settings();
        settings.reconnectLimit = limit;
        av::AudioPlatform::shared().setSettings(settings);
        av::AudioPlatform::shared().setCaptureDeviceFactory([s = server.get()](const av::AudioSettings&) { return s->open(); });
        av::AudioPlatform::shared().setCaptureObserver(heard);
        engine = std::make_unique<av::AVAudioEngine>();
        engine->inputNode()->installTapOnBus(0, 480, engine->inputNode()->inputFormatForBus(0),
                                             [this](const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime&) {
                                                 std::lock_guard lock(tapMutex);
                                                 const float* c = buffer->floatChannelData()[buffer->format()->channelCount() - 1];
                                                 samples.insert(samples.end(), c, c + buffer->frameLength());
                                             });
        kest::NSErrorRef error;
        ASSERT_TRUE(engine->startAndReturnError(&error));
    }
    void TearDown() override {
        if (engine) {
            engine->stop();
            engine->inputNode()->removeTapOnBus(0);
        }
        engine.reset();
        av::AudioPlatform::shared().setCaptureDeviceFactory({});
        av::AudioPlatform::shared().setCaptureObserver(nullptr);
        av::AudioPlatform::shared().setSettings(av::AudioSettings::fromEnvironment());
    }
    std::size_t tapFrames() {
        std::lock_guard lock(tapMutex);
        return samples.size();
    }
    bool waitForTapFrames(std::size_t frames) {
        return pelltest::eventually([&] { return tapFrames() >= frames; });
    }

    std::unique_ptr<FakeServer> server;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    std::unique_ptr<av::AVAudioEngine> engine;
    std::mutex tapMutex;
    std::vector<float> samples;
};

// The largest deviation of a stretch from a sine of the given step: a sine obeys
// x[n+1] = 2 cos(w) x[n] - x[n-1], and a jump of phase or a dropped frame breaks it.
double sineGlitch(const std::vector<float>& x, std::size_t from, std::size_t to, double step) {
    double worst = 0;
    const double k = 2 * std::cos(step);
    for (std::size_t n = from + 1; n + 1 < to; ++n) worst = std::max(worst, std::abs(x[n + 1] - k * x[n] + x[n - 1]));
    return worst;
}

// The server goes away and comes back at another rate and channel count, several times: the
// recording runs on at its first format, every frame the devices delivered reaches the tap at
// that rate, the sine is unbroken within each device's span, and the reported gaps and the frames
// together make up the wall time.
TEST_F(Reconnect, DefaultDeviceSurvivesServerRestartsAtOtherFormatsAndCountsEveryGap) {
    open({48000, 2}, true, std::nullopt);
    const FakeServer::Format restarts[] = {{44100, 1}, {48000, 2}, {44100, 2}};
    constexpr double kFrequency = 440;
    ASSERT_TRUE(server->deliverSine(0.3, kFrequency));
    for (const auto& format : restarts) {
        server->kill();
        std::this_thread::sleep_for(150ms);
        server->restart(format);
        ASSERT_TRUE(pelltest::eventually([&] { return server->started(); }));
        ASSERT_TRUE(server->deliverSine(0.3, kFrequency));
    }
    const auto wall = Clock::now() - *server->firstDelivery;
    // What the devices delivered, at the recording's rate: each span converted as a whole.
    std::vector<std::size_t> expected;
    for (const auto& [rate, frames] : server->spans) expected.push_back(static_cast<std::size_t>(frames * 48000 / static_cast<std::uint64_t>(rate)));
    std::size_t total = 0;
    for (auto e : expected) total += e;
    ASSERT_TRUE(waitForTapFrames(total));
    engine->stop();

    std::lock_guard lock(tapMutex);
    EXPECT_EQ(samples.size(), total);
    EXPECT_TRUE(engine->inputNode()->inputFormatForBus(0)->sampleRate() == 48000);
    {
        std::lock_guard heardLock(heard->mutex);
        EXPECT_EQ(heard->changes, (std::vector<double>{44100, 48000, 44100}));
        EXPECT_EQ(heard->gaps, 3);
        // Frames plus gaps are the wall time, within one 10 ms block either side of each gap.
        const double accounted = static_cast<double>(total) / 48000 + heard->gapSeconds;
        EXPECT_NEAR(accounted, std::chrono::duration<double>(wall).count(), 0.04);
        EXPECT_GT(heard->gapSeconds, 3 * 0.1);
    }
    // Unbroken within each span, after the converter's start of a new device has settled.
    const double step = 2 * std::numbers::pi * kFrequency / 48000;
    std::size_t begin = 0;
    for (std::size_t e : expected) {
        SCOPED_TRACE("span at " + std::to_string(begin));
        EXPECT_LT(sineGlitch(samples, begin + 200, begin + e, step), 2e-3);
        begin += e;
    }
}

// A named device that goes away: without a limit the recording ends; with one it waits, and
// either the device comes back in time or the recording ends once the limit has passed.
TEST_F(Reconnect, NamedDeviceEndsWaitsOrGivesUpByItsLimit) {
    struct Row {
        const char* what;
        std::optional<std::chrono::milliseconds> limit;
        bool comesBack;
        bool runsOn;
    };
    const Row rows[] = {
        {"no limit", std::nullopt, true, false},
        {"back in time", 3000ms, true, true},
        {"not back in time", 300ms, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        open({48000, 1}, false, row.limit);
        ASSERT_TRUE(server->deliverSine(0.05, 440));
        server->kill();
        if (row.comesBack) {
            std::this_thread::sleep_for(100ms);
            server->restart({48000, 1});
        }
        if (row.runsOn) {
            EXPECT_TRUE(pelltest::eventually([&] { return server->started(); }));
            EXPECT_TRUE(engine->isRunning());
            // The change is told once the reopened device runs, a moment after it started.
            EXPECT_TRUE(pelltest::eventually([&] { return heard->changeCount() == 1u; }));
            EXPECT_EQ(heard->changeCount(), 1u);
            // A device that was reopened has not ended the recording.
            EXPECT_TRUE(heard->endsHeard().empty());
        } else {
            EXPECT_TRUE(pelltest::eventually([&] { return !engine->isRunning(); }));
            EXPECT_FALSE(server->started());
            EXPECT_EQ(heard->changeCount(), 0u);
            // The end is told once, as a failure, whether the device failed or its wait gave up.
            EXPECT_TRUE(pelltest::eventually([&] { return !heard->endsHeard().empty(); }));
            EXPECT_EQ(heard->endsHeard(), std::vector<av::CaptureEndReason>{av::CaptureEndReason::failed});
        }
        TearDown();
        heard = std::make_shared<Heard>();
    }
}

// Every order in which the host's stop and the server's death and return meet: stop returns, no
// device is left started, and nothing is reported after stop.
TEST_F(Reconnect, StopMeetsDeathAndReturnInAnyOrder) {
    enum Step { kill, restart, stop, waitStarted };
    const std::vector<std::vector<Step>> orders = {
        {kill, stop, restart},
        {kill, restart, stop},
        {kill, restart, waitStarted, stop},
        {stop, kill, restart},
        {kill, restart, waitStarted, kill, stop},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(order.begin(), order.end())));
        open({48000, 1}, true, 5000ms);
        for (Step step : order) {
            if (step == kill) server->kill();
            if (step == restart) server->restart({44100, 1});
            if (step == waitStarted) {
                ASSERT_TRUE(pelltest::eventually([&] { return server->started(); }));
            }
            if (step == stop) {
                const auto before = Clock::now();
                engine->stop();
                EXPECT_LT(Clock::now() - before, 2s);
            }
        }
        const std::size_t changes = heard->changeCount();
        const int opens = server->opens();
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(server->started());
        EXPECT_EQ(heard->changeCount(), changes);
        EXPECT_EQ(server->opens(), opens);
        TearDown();
        heard = std::make_shared<Heard>();
    }
}

// A real-time device stops delivering for a while, then either posts the time it missed at once
// or goes on without it: what it posted is audio and no gap, what it did not is a gap as long, and
// the frames and the gaps together make up the wall time either way.
struct StallCase {
    const char* name;
    bool postsStalledTime;
};

void PrintTo(const StallCase& row, std::ostream* out) { *out << row.name; }

class StalledDevice : public Reconnect, public testing::WithParamInterface<StallCase> {};

TEST_P(StalledDevice, LossIsTheStalledTimeNotPostedAfterIt) {
    constexpr double kStall = 0.5, kFrequency = 440;
    const auto& row = GetParam();
    open({48000, 1}, false, std::nullopt, true);
    ASSERT_TRUE(pelltest::eventually([&] { return server->started(); }));
    ASSERT_TRUE(server->deliverSine(0.3, kFrequency));
    std::this_thread::sleep_for(std::chrono::duration<double>(kStall));
    if (row.postsStalledTime) {
        ASSERT_TRUE(server->deliverSine(kStall, kFrequency, FakeServer::Pacing::Burst));
    }
    ASSERT_TRUE(server->deliverSine(0.3, kFrequency));
    const auto wall = Clock::now() - *server->firstDelivery;
    const auto delivered = static_cast<std::size_t>(server->spans.back().second);
    ASSERT_TRUE(waitForTapFrames(delivered));
    engine->stop();

    std::lock_guard heardLock(heard->mutex);
    EXPECT_NEAR(heard->gapSeconds, row.postsStalledTime ? 0 : kStall, 0.05);
    const double accounted = static_cast<double>(delivered) / 48000 + heard->gapSeconds;
    EXPECT_NEAR(accounted, std::chrono::duration<double>(wall).count(), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledDevice,
                         testing::Values(StallCase{"PostsTheStalledTimeAtOnce", true}, StallCase{"GoesOnWithoutIt", false}),
                         [](const testing::TestParamInfo<StallCase>& param) { return std::string(param.param.name); });

}  // namespace
