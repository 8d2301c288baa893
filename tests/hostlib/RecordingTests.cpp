// The host library's recording over the test device: the order of reports, exact positions,
// refusals, failed starts with their cause, and every loss counted once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "HostLibraryFixture.h"
#include "av/config/AudioPlatform.h"
#include "kest/ObjectRuntime.h"
#include "av/testing/ScriptedPlatform.h"
#include "support/PlatformError.h"
#include "support/Waiting.h"

namespace pelltest {
namespace {

using namespace pell::host;
using namespace std::chrono_literals;
using av::testing::ScriptedPlatform;

// 1920 device frames at 48 kHz are one tap block, 640 frames at 16 kHz.
constexpr std::size_t kBlock = 1920;
constexpr std::size_t kFrameSamples = 640;

class HostRecording : public ::testing::Test {
protected:
    void SetUp() override {
        platform.setHardwareFormat(48000, 1);
        platform.setPermissionAnswer(true);
    }
    void TearDown() override {
        builtModule().stop();
        ScriptedPlatform::drainPermissionAnswers();
    }

    // A recording whose start report has been taken.
    Recording started(RecordingOptions options = {}) {
        options.targetSampleRate = 16000;
        auto made = builtModule().record(std::move(options));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text);
        Recording recording = std::move(made).value();
        auto first = recording.next(5s);
        EXPECT_TRUE(first && std::holds_alternative<StartReport>(*first));
        EXPECT_TRUE(platform.deviceStarted() || waitForStart());
        return recording;
    }
    bool waitForStart() {
        for (int i = 0; i < 500 && !platform.deviceStarted(); ++i) std::this_thread::sleep_for(10ms);
        return platform.deviceStarted();
    }

    ScriptedPlatform platform;
};

TEST_F(HostRecording, ReportsComeInOrderWithExactPositionsAndTheEndLast) {
    auto made = builtModule().record({.targetSampleRate = 16000});
    ASSERT_TRUE(made.ok());
    Recording recording = std::move(made).value();
    auto start = recording.next(5s);
    ASSERT_TRUE(start && std::holds_alternative<StartReport>(*start));
    const auto& report = std::get<StartReport>(*start);
    EXPECT_EQ(report.sampleRate, 48000);
    EXPECT_EQ(report.targetSampleRate, 16000);
    ASSERT_TRUE(report.device);
    EXPECT_EQ(report.device->sampleRate, 48000);
    EXPECT_FALSE(report.device->fallback);
    ASSERT_TRUE(waitForStart());

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform.deliver(block(kBlock, 0.1f * i)));
    recording.stop();
    const auto reports = reportsUntilEnd(recording);
    const auto frames = only<Frame>(reports);
    ASSERT_EQ(frames.size(), 5u);
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].index, i);
        EXPECT_EQ(frames[i].position, before);
        EXPECT_EQ(frames[i].sampleCount(), kFrameSamples);
        EXPECT_GT(frames[i].capturedAtNs, 0);
        EXPECT_LE(frames[i].capturedAtNs, frames[i].arrivedAtNs);
        if (i > 0) {
            EXPECT_GE(frames[i].capturedAtNs, frames[i - 1].capturedAtNs);
        }
        before += frames[i].sampleCount();
    }
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(std::holds_alternative<EndReport>(reports.back()));
    EXPECT_EQ(std::get<EndReport>(reports.back()).reason, EndReason::Stopped);
    EXPECT_FALSE(recording.next(50ms)) << "nothing follows the end";
    EXPECT_EQ(recording.stats().framesDelivered, 5u);
}

// A frame's capture time is its first sample's: where the module converts the rate, its output
// lags the device's audio by the converter's delay, so the time of the block the frame was cut
// from is not the frame's. A device reopened at another rate than the recording's first is
// converted to that rate before the module converts it again, and that delay counts too. An
// impulse the device delivers at a known moment is found at that moment, up to a sample, at every
// kind of rate pair, on the first device and on one that took its place.
TEST_F(HostRecording, AnImpulseIsFoundWhenItWasCapturedWhateverTheRateConversion) {
    const auto steadyNs = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    struct Row {
        double firstRate;
        std::optional<double> reopenedRate;  // the device fails after 100 ms of silence and comes back at this rate
    };
    const Row rows[] = {
        {8000, std::nullopt}, {16000, std::nullopt}, {44100, std::nullopt}, {48000, std::nullopt},
        {48000, 48000},       {48000, 44100},        {44100, 48000},        {16000, 48000},
        {48000, 8000},        {8000, 44100},         {44100, 16000},
    };
    const av::AudioSettings before = av::AudioPlatform::shared().settings();
    av::AudioSettings settings = before;
    settings.reconnectLimit = 3s;
    av::AudioPlatform::shared().setSettings(settings);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.firstRate << " Hz, then " << row.reopenedRate.value_or(0) << " Hz");
        platform.setHardwareFormat(row.firstRate, 1);
        Recording recording = started();
        std::size_t silentSamples = 0;  // at 16 kHz, before the impulse's device
        double rate = row.firstRate;
        if (row.reopenedRate) {
            ASSERT_TRUE(platform.deliver({std::vector<float>(static_cast<std::size_t>(0.1 * rate))}));
            silentSamples = 1600;
            rate = *row.reopenedRate;
            platform.setHardwareFormat(rate, 1);
            auto stopped = std::make_shared<std::atomic<bool>>(false);
            platform.observeDeviceStops([stopped] { stopped->store(true); });
            ASSERT_TRUE(platform.failDevice("the device went away"));
            ASSERT_TRUE(pelltest::eventually([&] { return stopped->load() && platform.deviceStarted(); })) << "the device was not reopened";
        }
        // 300 ms, more than a block at every rate, delivered at once: the device that has no
        // timing of its own took them as they came, so the last frame was captured as it arrived.
        std::vector<float> samples(static_cast<std::size_t>(0.3 * rate));
        const std::size_t impulse = samples.size() / 6;
        samples[impulse] = 0.9f;
        const std::int64_t deliveredFrom = steadyNs();
        ASSERT_TRUE(platform.deliverWithoutWaiting({samples}));
        const std::int64_t deliveredUntil = steadyNs();
        const auto sinceImpulseNs = static_cast<std::int64_t>(static_cast<double>(samples.size() - impulse) * 1e9 / rate);

        // The impulse is 50 ms in: the first 100 ms of its device's frames hold it, delayed or not.
        std::int64_t foundAt = 0;
        int loudest = 0;
        for (std::size_t seen = 0; seen < silentSamples + 1600;) {
            auto frame = recording.nextFrame(5s);
            ASSERT_TRUE(frame) << "no frame within 5 s";
            for (std::size_t i = 0; i < frame->sampleCount(); ++i) {
                if (std::abs(frame->sample(i)) <= loudest) continue;
                loudest = std::abs(frame->sample(i));
                foundAt = frame->capturedAtNs + static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / frame->sampleRate);
            }
            seen += frame->sampleCount();
        }
        recording.stop();
        // Within the delivery's call, to the nearest frame at 16 kHz.
        constexpr double kSampleMs = 1000.0 / 16000;
        const double intoTheCallMs = static_cast<double>(foundAt + sinceImpulseNs - deliveredFrom) / 1e6;
        EXPECT_GE(intoTheCallMs, -kSampleMs) << "found before the delivery";
        EXPECT_LE(intoTheCallMs, static_cast<double>(deliveredUntil - deliveredFrom) / 1e6 + kSampleMs) << "found after the delivery";
    }
    av::AudioPlatform::shared().setSettings(before);
}

TEST_F(HostRecording, ASecondRecordIsRefusedAndTheFirstGoesOn) {
    Recording first = started();
    auto second = builtModule().record({});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, static_cast<long>(HostErrorCode::AlreadyRecording));
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    auto frame = first.nextFrame(5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sampleCount(), kFrameSamples);
    first.stop();
    // Once the first is stopped, the module takes a new one.
    EXPECT_TRUE(builtModule().record({}).ok());
}

// milliseconds::max(), "as long as it takes", overflowed the clock's addition: the wait came back
// at once with nothing, which a pull loop takes for the end of the recording.
TEST_F(HostRecording, TheLongestTimeoutWaitsForTheReport) {
    Recording recording = started();
    std::thread device([this] {
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(50ms);
            platform.deliver(block(kBlock));
        }
    });
    const auto report = recording.next(std::chrono::milliseconds::max());
    EXPECT_TRUE(report && std::holds_alternative<Frame>(*report));
    EXPECT_TRUE(recording.nextFrame(std::chrono::milliseconds::max()));
    device.join();
}

// A start the module would ignore touches nothing of the running recording, whoever started it:
// here a host that drives the module by message name, which the library does not know of.
TEST_F(HostRecording, AStartTheModuleWouldIgnoreLeavesTheRunningRecordingsRate) {
    ASSERT_TRUE(builtModule().setTargetSampleRate(8000).ok());
    auto& runtime = kest::ObjectRuntime::shared();
    auto options = runtime.send("KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject", "init");
    ASSERT_TRUE(options && options->object());
    ASSERT_TRUE(runtime.send("KestSDKModulesPellRecordingIndex", "s_startAudioRecordByJs:", {kest::Value(options->object())}));
    ASSERT_TRUE(waitForStart());
    for (const double rate : {16000.0, 44100.0}) {
        auto refused = builtModule().record({.targetSampleRate = rate});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, static_cast<long>(HostErrorCode::AlreadyRecording)) << refused.error().text;
        EXPECT_EQ(builtModule().targetSampleRate(), 8000);
    }
    builtModule().stop();
}

TEST_F(HostRecording, InvalidOptionsAreRefusedBeforeTheModuleHearsOfThem) {
    const double rateBefore = builtModule().targetSampleRate();
    const std::vector<RecordingOptions> rows = {
        {.device = ""},
        {.device = std::string("tone\0:sweep", 11)},
        {.targetSampleRate = 999},
        {.targetSampleRate = 16000.5},
        {.targetSampleRate = 1e300},
        {.queueFrames = 0},
        {.reconnect = -1ms},
        {.reconnect = 24h + 1ms},
    };
    for (const auto& options : rows) {
        auto made = builtModule().record(options);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().code, static_cast<long>(HostErrorCode::InvalidOption)) << made.error().text;
    }
    EXPECT_EQ(builtModule().targetSampleRate(), rateBefore);
    EXPECT_EQ(platform.permissionRequestCount(), 0);
}

struct FailedStartRow {
    const char* name;
    std::function<void(ScriptedPlatform&)> arrange;
    std::int64_t code;
    const char* causeText;
};

TEST_F(HostRecording, AFailedStartReportsTheModuleRecordAndItsCauseThenEnds) {
    const std::vector<FailedStartRow> rows = {
        {"permission refused", [](ScriptedPlatform& p) { p.setPermissionAnswer(false); }, 9010002, ""},
        {"device does not open", [](ScriptedPlatform& p) { p.failDeviceOpen(platformError("no such device")); }, 9010023, "no such device"},
        {"device does not start", [](ScriptedPlatform& p) { p.failDeviceStart(platformError("device busy")); }, 9010023, "device busy"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPlatform fresh;
        fresh.setHardwareFormat(48000, 1);
        fresh.setPermissionAnswer(true);
        row.arrange(fresh);
        auto made = builtModule().record({});
        ASSERT_TRUE(made.ok());
        const auto reports = reportsUntilEnd(made.value());
        const auto errors = only<ErrorReport>(reports);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, row.code);
        EXPECT_FALSE(errors[0].message.empty()) << "the module's record is kept";
        EXPECT_EQ(errors[0].cause.text, row.causeText);
        if (*row.causeText) {
            EXPECT_EQ(errors[0].cause.domain, platformError("x")->domain());
        }
        ASSERT_TRUE(std::holds_alternative<EndReport>(reports.back()));
        EXPECT_EQ(std::get<EndReport>(reports.back()).reason, EndReason::Failed);
        EXPECT_TRUE(only<Frame>(reports).empty());
        // The module is free again at once.
        auto next = builtModule().record({});
        EXPECT_TRUE(next.ok());
        builtModule().stop();
        ScriptedPlatform::drainPermissionAnswers();
    }
}

// Frames beyond the queue are dropped and counted: whatever the host does, the drop reports add
// up to the recording's counts, and the last one comes before the end.
TEST_F(HostRecording, QueueDropsAreReportedAndAddUpWhateverTheConsumerDoes) {
    enum class Consumer { NeverReads, HoldsFramesBack, ReadsSome };
    for (const Consumer consumer : {Consumer::NeverReads, Consumer::HoldsFramesBack, Consumer::ReadsSome}) {
        SCOPED_TRACE(static_cast<int>(consumer));
        Recording recording = started({.queueFrames = 2});
        std::vector<Report> reports;
        for (int i = 0; i < 7; ++i) {
            ASSERT_TRUE(platform.deliver(block(kBlock)));
            if (consumer == Consumer::HoldsFramesBack) {
                while (auto r = recording.tryNext(false)) reports.push_back(std::move(*r));
            }
            if (consumer == Consumer::ReadsSome && i % 3 == 0) {
                if (auto r = recording.tryNext()) reports.push_back(std::move(*r));
            }
        }
        // A consumer that takes reports hears of the drops as they happen, not only at the end.
        if (consumer != Consumer::NeverReads) {
            EXPECT_FALSE(only<DropReport>(reports).empty()) << "no drop report before the stop";
        }
        recording.stop();
        if (consumer == Consumer::HoldsFramesBack) {
            // The end does not wait behind frames held back.
            while (auto r = recording.tryNext(false)) reports.push_back(std::move(*r));
        } else {
            for (auto& r : reportsUntilEnd(recording)) reports.push_back(std::move(r));
        }
        const auto drops = only<DropReport>(reports);
        ASSERT_FALSE(drops.empty());
        std::uint64_t dropped = 0, samples = 0;
        for (const auto& d : drops) {
            dropped += d.queueFrames;
            samples += d.queueSamples;
            EXPECT_EQ(d.totalQueueFrames, dropped);
        }
        const auto stats = recording.stats();
        EXPECT_EQ(dropped, stats.framesDropped);
        EXPECT_EQ(samples, stats.samplesDropped);
        // Every frame made was delivered, dropped, or (held back) is still in the queue of two.
        const std::size_t heldBack = consumer == Consumer::HoldsFramesBack ? 2 : 0;
        EXPECT_EQ(stats.framesDropped + only<Frame>(reports).size() + heldBack, 7u);
        if (consumer == Consumer::HoldsFramesBack) {
            EXPECT_TRUE(only<Frame>(reports).empty());
        }
        EXPECT_TRUE(std::holds_alternative<EndReport>(reports.back()));
        // Dropped frames keep their place in the timeline.
        for (const auto& f : only<Frame>(reports)) EXPECT_EQ(f.position, f.index * kFrameSamples);
    }
}

// A live device is never held by a host that asked to wait: its frames beyond the bound are dropped
// and counted as without waiting, and the device's deliveries are taken at once.
TEST_F(HostRecording, AWaitingQueueStillDropsALiveDevicesFrames) {
    Recording recording = started({.queueFrames = 2, .waitWhenFull = true});
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(platform.deliver(block(kBlock)));
    recording.stop();
    const auto reports = reportsUntilEnd(recording);
    EXPECT_EQ(only<Frame>(reports).size(), 2u);
    EXPECT_EQ(recording.stats().framesDropped, 4u);
    std::uint64_t dropped = 0;
    for (const auto& d : only<DropReport>(reports)) dropped += d.queueFrames;
    EXPECT_EQ(dropped, 4u);
}

// A host that asked for wakeSamples is woken once for each that many samples of frames, and for
// every frame from wakeEveryFrameFrom on; what the frames were is the same either way.
TEST_F(HostRecording, FramesWakeTheHostOncePerWakeSamples) {
    struct Row {
        const char* name;
        std::uint64_t wakeSamples;
        std::optional<std::uint64_t> everyFrameFrom;
        int wakes;  // for the eight frames below
    };
    const Row rows[] = {
        {"every frame", 0, std::nullopt, 8},
        {"every third frame", 3 * kFrameSamples, std::nullopt, 2},                  // frames 3 and 6
        {"every third, then each from the seventh", 3 * kFrameSamples, 7 * kFrameSamples, 4},  // 3, 6, 7 and 8
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto wakes = std::make_shared<std::atomic<int>>(0);
        Recording recording = started({.wake = [wakes] { ++*wakes; }, .wakeSamples = row.wakeSamples, .wakeEveryFrameFrom = row.everyFrameFrom});
        const int before = wakes->load();
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(platform.deliver(block(kBlock, 0.1f * i)));
        ASSERT_TRUE(eventually([&] { return recording.stats().queued == 8; }));
        EXPECT_TRUE(eventually([&] { return wakes->load() - before == row.wakes; })) << wakes->load() - before << " wake-ups";
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(wakes->load() - before, row.wakes) << "woken again after the last frame";
        recording.stop();
        const auto frames = only<Frame>(reportsUntilEnd(recording));
        ASSERT_EQ(frames.size(), 8u);
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].position, i * kFrameSamples);
    }
}

// Holds the capture thread inside the frame stage while the test says so.
class StallingStage final : public FrameProcessor {
public:
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        held_ = on;
        changed_.notify_all();
    }
    void process(Frame&) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !held_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

TEST_F(HostRecording, EachRingOverflowIsReportedOnceWithItsOwnCount) {
    auto stage = std::make_shared<StallingStage>();
    Recording recording = started({.processor = stage});
    const auto before = av::AudioPlatform::captureDiagnostics().droppedFrames;
    // Two stalls of the capture thread, each longer than the ring holds.
    for (int stall = 0; stall < 2; ++stall) {
        stage->hold(true);
        ASSERT_TRUE(platform.deliverWithoutWaiting(block(kBlock)));
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(platform.deliverWithoutWaiting(block(kBlock)));
        stage->hold(false);
        ASSERT_TRUE(platform.deliver(block(kBlock)));
    }
    recording.stop();
    const auto reports = reportsUntilEnd(recording);
    const auto lost = av::AudioPlatform::captureDiagnostics().droppedFrames - before;
    const auto gaps = only<GapReport>(reports);
    ASSERT_GE(gaps.size(), 2u);
    std::uint64_t gapFrames = 0;
    for (const auto& g : gaps) {
        EXPECT_GT(g.deviceFrames, 0u);
        EXPECT_EQ(g.deviceRate, 48000);
        EXPECT_EQ(g.kind, GapKind::Overflow) << gapKindName(g.kind);
        gapFrames += g.deviceFrames;
    }
    EXPECT_EQ(gapFrames, lost);
    std::uint64_t dropped = 0;
    for (const auto& d : only<DropReport>(reports)) dropped += d.deviceFrames;
    EXPECT_EQ(dropped, lost);
    EXPECT_EQ(recording.stats().deviceFramesLost, lost);
}

// A device that fails under a recording allowed to wait for it comes back at another rate: the
// host hears of the new device and of the time it was away, and the frames keep their rate.
TEST_F(HostRecording, AReopenedDeviceIsReportedWithItsFormatAndTheTimeItWasAway) {
    av::AudioSettings settings = av::AudioPlatform::shared().settings();
    const av::AudioSettings before = settings;
    settings.reconnectLimit = 3s;
    av::AudioPlatform::shared().setSettings(settings);
    Recording recording = started();
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    platform.setHardwareFormat(44100, 1);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    platform.observeDeviceStops([stopped] { stopped->store(true); });
    const auto failed = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform.failDevice("the server went away"));
    // The failed device is stopped, then the reopened one started.
    ASSERT_TRUE(pelltest::eventually([&] { return stopped->load() && platform.deviceStarted(); }));
    const double awayMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - failed).count();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(platform.deliver(block(1764)));
    recording.stop();
    av::AudioPlatform::shared().setSettings(before);
    const auto reports = reportsUntilEnd(recording);

    const auto devices = only<DeviceReport>(reports);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device.sampleRate, 44100);
    EXPECT_NE(devices[0].why.find("the server went away"), std::string::npos) << devices[0].why;
    const auto gaps = only<GapReport>(reports);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].deviceRate, 48000);
    // Time the device was away, not audio the host fell behind on.
    EXPECT_EQ(gaps[0].kind, GapKind::NoDevice) << gapKindName(gaps[0].kind);
    // From the last delivery before the failure to the first after the return.
    EXPECT_GT(gaps[0].milliseconds, 10);
    EXPECT_LT(gaps[0].milliseconds, awayMs + 200);
    EXPECT_TRUE(only<ErrorReport>(reports).empty());
    EXPECT_EQ(only<EndReport>(reports).at(0).reason, EndReason::Stopped);
    const auto frames = only<Frame>(reports);
    ASSERT_GE(frames.size(), 4u);
    for (const auto& f : frames) EXPECT_EQ(f.sampleRate, 16000);
}

// A device that comes back soon is timed by its own audio from its first block on: the step from
// the failed device's timing is not jitter to be steadied away, however short the gap.
TEST_F(HostRecording, AReopenedDeviceIsTimedByItsOwnAudioFromItsFirstBlock) {
    const auto steadyNs = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    const av::AudioSettings before = av::AudioPlatform::shared().settings();
    av::AudioSettings settings = before;
    settings.reconnectLimit = 3s;
    av::AudioPlatform::shared().setSettings(settings);
    Recording recording = started();
    const std::int64_t firstFrom = steadyNs();
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    const std::int64_t firstUntil = steadyNs();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    platform.observeDeviceStops([stopped] { stopped->store(true); });
    ASSERT_TRUE(platform.failDevice("the device went away"));
    ASSERT_TRUE(pelltest::eventually([&] { return stopped->load() && platform.deviceStarted(); })) << "the device was not reopened";
    const std::int64_t secondFrom = steadyNs();
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    const std::int64_t secondUntil = steadyNs();
    recording.stop();
    av::AudioPlatform::shared().setSettings(before);

    const auto frames = only<Frame>(reportsUntilEnd(recording));
    ASSERT_EQ(frames.size(), 2u);
    // The device has no timing of its own: each block was captured as it came, so the two lie as
    // far apart as their deliveries, the time the device was away included.
    const std::int64_t apartNs = frames[1].capturedAtNs - frames[0].capturedAtNs;
    EXPECT_GE(apartNs, secondFrom - firstUntil) << "timed as if the device had never gone";
    EXPECT_LE(apartNs, secondUntil - firstFrom);
}

// A recording's reconnect option decides, for it alone, whether a device that fails is waited
// for: over the settings' limit either way, and the next recording is back to the settings'.
// The test device is a named one, which the settings' rule does not wait for.
TEST_F(HostRecording, TheReconnectOptionDecidesForItsRecordingAlone) {
    struct Row {
        const char* what;
        bool setSettings;  // else the settings stay as the row before left them
        std::optional<std::chrono::milliseconds> settingsLimit;
        std::optional<std::chrono::milliseconds> option;
        bool waited;
    };
    const Row rows[] = {
        {"the option waits for a named device", true, std::nullopt, 3s, true},
        {"the next recording keeps the settings' rule", false, std::nullopt, std::nullopt, false},
        {"the option turns the settings' limit off", true, 3s, 0ms, false},
        {"the next recording keeps the settings' limit", false, 3s, std::nullopt, true},
    };
    const av::AudioSettings before = av::AudioPlatform::shared().settings();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.setSettings) {
            av::AudioSettings settings = before;
            settings.reconnectLimit = row.settingsLimit;
            av::AudioPlatform::shared().setSettings(settings);
        }
        Recording recording = started({.reconnect = row.option});
        ASSERT_TRUE(platform.deliver(block(kBlock)));
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        platform.observeDeviceStops([stopped] { stopped->store(true); });
        ASSERT_TRUE(platform.failDevice("the device went away"));
        if (row.waited) {
            ASSERT_TRUE(pelltest::eventually([&] { return stopped->load() && platform.deviceStarted(); })) << "the device was not reopened";
            ASSERT_TRUE(platform.deliver(block(kBlock)));
            recording.stop();
        }
        const auto reports = reportsUntilEnd(recording);
        ASSERT_FALSE(only<EndReport>(reports).empty());
        EXPECT_EQ(only<EndReport>(reports).back().reason, row.waited ? EndReason::Stopped : EndReason::SourceFailed);
        EXPECT_EQ(only<DeviceReport>(reports).size(), row.waited ? 1u : 0u);
        EXPECT_EQ(only<GapReport>(reports).size(), row.waited ? 1u : 0u);
        recording.stop();
    }
    av::AudioPlatform::shared().setSettings(before);
}

// A recording's device and latency options are its own: the device opens with them, and the next
// recording without them opens with the settings as the host left them.
TEST_F(HostRecording, TheDeviceAndLatencyOptionsDecideForTheirRecordingAlone) {
    const av::AudioSettings settings = av::AudioPlatform::shared().settings();
    struct Row {
        const char* what;
        RecordingOptions options;
        std::string device;
        av::CaptureLatency latency;
    };
    const Row rows[] = {
        {"the options", {.device = "tone:440", .latency = Latency::Relaxed}, "tone:440", av::CaptureLatency::Relaxed},
        {"the next recording, without them", {}, settings.device, settings.latency},
        {"the device alone", {.device = "file:x.wav"}, "file:x.wav", settings.latency},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recording recording = started(row.options);
        const av::AudioSettings opened = platform.lastOpenSettings();
        EXPECT_EQ(opened.device, row.device);
        EXPECT_EQ(opened.latency, row.latency);
        recording.stop();
        reportsUntilEnd(recording);
    }
    EXPECT_EQ(av::AudioPlatform::shared().settings().device, settings.device);
    EXPECT_EQ(av::AudioPlatform::shared().settings().latency, settings.latency);
}

TEST_F(HostRecording, HandlersRunForEachReportInOrder) {
    Recording recording = started();
    std::vector<std::string> seen;
    ReportHandlers handlers;
    handlers.onFrame = [&](const Frame&) { seen.push_back("frame"); };
    handlers.onEnd = [&](const EndReport&) { seen.push_back("end"); };
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    EXPECT_TRUE(recording.deliverReady(handlers));
    recording.stop();
    EXPECT_FALSE(recording.deliverReady(handlers));
    EXPECT_EQ(seen, (std::vector<std::string>{"frame", "frame", "end"}));
}

// The bytes of a frame the host has handled are let go of by the capture thread, which made
// them, at its next frame: never on the host's thread, whose frees would wait on the allocator's
// lock of the capture thread. A host that keeps a frame's owner keeps its bytes.
TEST_F(HostRecording, HandledFramesAreFreedByTheCaptureThreadAtItsNextFrame) {
    Recording recording = started();
    std::vector<std::weak_ptr<const void>> handled;
    std::shared_ptr<const void> kept;
    ReportHandlers handlers;
    handlers.onFrame = [&](const Frame& f) {
        handled.push_back(f.owner);
        if (!kept) kept = f.owner;
    };
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    ASSERT_TRUE(eventually([&] { return recording.stats().queued == 2; }));
    recording.deliverReady(handlers);
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_FALSE(handled[1].expired()) << "freed on the host's thread";
    ASSERT_TRUE(platform.deliver(block(kBlock)));
    EXPECT_TRUE(eventually([&] { return handled[1].expired(); })) << "not freed by the capture thread's next frame";
    EXPECT_FALSE(handled[0].expired()) << "the bytes of a frame the host keeps were freed";
    recording.stop();
    reportsUntilEnd(recording);
}

TEST_F(HostRecording, AStopOfTheModuleEndsTheRecordingWhicheverHostStartedIt) {
    Recording recording = started();
    builtModule().stop();
    EXPECT_TRUE(recording.ended());
    const auto reports = reportsUntilEnd(recording);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<EndReport>(reports.back()).reason, EndReason::Stopped);
}

}  // namespace
}  // namespace pelltest
