#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "TestSupport.h"
#include "paced/PacedDevice.h"
#include "tone/ToneDevice.h"
#include "av/AudioPlatformErrors.h"

namespace av {
namespace {

using namespace pelltest;
using Duration = PacingClock::Duration;

std::unique_ptr<CaptureDevice> toneAt(double rate, double speed, const std::shared_ptr<ManualClock>& clock) {
    ToneSignal tone;
    tone.sampleRate = rate;
    tone.speed = speed;
    return deviceOf(openToneDevice(tone, clock));
}

Duration nanos(double seconds) { return Duration(std::llround(seconds * 1e9)); }

TEST(Pacing, EachBlockIsDeliveredWhenItsLastFrameIsDue) {
    struct Row { double rate, speed; std::uint32_t blockFrames; };
    // 22050 Hz gives 221-frame blocks, not a whole number of microseconds: a pacer that adds up
    // rounded block durations drifts; one that computes each deadline from the frame count does not.
    const Row rows[] = {{48000, 1, 480}, {44100, 1, 441}, {22050, 1, 221}, {16000, 2, 160}, {8000, 0.5, 80}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz at speed " << row.speed);
        auto clock = std::make_shared<ManualClock>();
        auto device = toneAt(row.rate, row.speed, clock);
        RecordingSink sink(1);
        ASSERT_EQ(device->start(sink), nullptr);
        // The same arithmetic as the pacer's, so equality is exact.
        const auto due = [&](int blocks) { return Duration(std::llround(double(blocks) * row.blockFrames * 1e9 / (row.rate * row.speed))); };

        ASSERT_TRUE(clock->waitsFor(due(1)));
        EXPECT_TRUE(sink.blocks().empty());
        clock->advance(due(1) - Duration(1));
        ASSERT_TRUE(clock->waitsFor(due(1)));
        EXPECT_TRUE(sink.blocks().empty()) << "delivered before its time";
        clock->advance(Duration(1));
        ASSERT_TRUE(clock->waitsFor(due(2)));
        EXPECT_EQ(sink.blocks(), std::vector<std::uint32_t>{row.blockFrames});

        // A late pacer catches up at once, block by block, and then keeps the original schedule.
        clock->advance(due(100) - due(1));
        ASSERT_TRUE(clock->waitsFor(due(101)));
        EXPECT_EQ(sink.blocks(), std::vector<std::uint32_t>(100, row.blockFrames));
        device->stop();
    }
}

TEST(Pacing, UnpacedWaitsForTheSinkToDrainEachBlock) {
    auto clock = std::make_shared<ManualClock>();
    auto device = toneAt(48000, 0, clock);
    RecordingSink sink(1);
    sink.gateDrain();
    ASSERT_EQ(device->start(sink), nullptr);
    ASSERT_TRUE(sink.waitForDrainCalls(1));
    EXPECT_EQ(sink.blocks().size(), 1u);
    sink.releaseDrain();
    sink.releaseDrain();
    ASSERT_TRUE(sink.waitForBlocks(3));
    ASSERT_TRUE(sink.waitForDrainCalls(3));
    EXPECT_EQ(sink.blocks().size(), 3u) << "the clock never moved, only the drain";
    // Stop is not held up by a drain that never comes.
    device->stop();
}

TEST(Pacing, APacedSourceWaitsForRoomInsteadOfDroppingAndThenCatchesUp) {
    auto clock = std::make_shared<ManualClock>();
    auto device = toneAt(48000, 1, clock);
    EXPECT_TRUE(device->canWait());
    RecordingSink sink(1);
    ASSERT_EQ(device->start(sink), nullptr);
    const auto due = [](int blocks) { return Duration(std::llround(double(blocks) * 480 * 1e9 / 48000)); };
    ASSERT_TRUE(clock->waitsFor(due(1)));
    sink.setFull(true);
    clock->advance(due(10));
    // It asks the sink to drain, again and again, and delivers nothing meanwhile.
    ASSERT_TRUE(sink.waitForDrainCalls(2));
    EXPECT_TRUE(sink.blocks().empty()) << "delivered into a full sink";
    sink.setFull(false);
    // Every block that fell due while it waited comes at once, then the schedule goes on.
    ASSERT_TRUE(clock->waitsFor(due(11)));
    EXPECT_EQ(sink.blocks(), std::vector<std::uint32_t>(10, 480));
    device->stop();
}

TEST(Pacing, StopIsIdempotentAndAllowedInAnyState) {
    auto clock = std::make_shared<ManualClock>();
    auto device = toneAt(48000, 1, clock);
    device->stop();  // never started
    RecordingSink sink(1);
    ASSERT_EQ(device->start(sink), nullptr);
    const auto again = device->start(sink);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code(), static_cast<long>(AudioErrorCode::AlreadyStarted));
    ASSERT_TRUE(clock->waitsFor(nanos(0.01)));
    device->stop();
    device->stop();
    // After stop, time passing delivers nothing.
    clock->advance(nanos(1));
    EXPECT_TRUE(sink.blocks().empty());
    EXPECT_TRUE(sink.endReasons().empty());
}

TEST(Pacing, RestartBeginsTheSignalAgainOnTheNewSink) {
    ToneSignal tone;
    tone.speed = 0;
    auto device = deviceOf(openToneDevice(tone));
    RecordingSink first(1), second(1);
    ASSERT_EQ(device->start(first), nullptr);
    ASSERT_TRUE(first.waitForFrames(4800));
    device->stop();
    const std::size_t firstCount = first.channel(0).size();
    ASSERT_EQ(device->start(second), nullptr);
    ASSERT_TRUE(second.waitForFrames(4800));
    device->stop();
    EXPECT_EQ(first.channel(0).size(), firstCount) << "the old sink was fed after stop";
    auto a = first.channel(0), b = second.channel(0);
    a.resize(4800);
    b.resize(4800);
    EXPECT_EQ(a, b);
}

TEST(Pacing, UnpacedIntoASinkThatTakesUntilFullWaitsOnlyWhenTheSinkHasNoRoom) {
    ToneSignal tone;
    tone.speed = 0;
    auto device = deviceOf(openToneDevice(tone));
    RecordingSink sink(1);
    sink.takeUntilFull();
    sink.gateDrain();
    ASSERT_EQ(device->start(sink), nullptr);
    // With room, one hand-over follows the last at once: no wait for a drain between them.
    ASSERT_TRUE(sink.waitForBlocks(4));
    EXPECT_EQ(sink.drainCalls(), 0);
    sink.setFull(true);
    ASSERT_TRUE(sink.waitForDrainCalls(1));
    const std::size_t held = sink.blocks().size();
    // A wait that ends with the sink still full delivers nothing: the device waits again.
    ASSERT_TRUE(sink.waitForDrainCalls(2));
    EXPECT_EQ(sink.blocks().size(), held);
    sink.setFull(false);
    sink.releaseDrain();
    EXPECT_TRUE(sink.waitForBlocks(held + 4));
    device->stop();
}

// A sink that pulls: no thread of the device's delivers; each pull delivers on the caller's
// thread while the sink has room, a bounded number of times, and nothing once full or stopped.
TEST(Pacing, UnpacedIntoASinkThatPullsDeliversOnlyInsidePullOnTheCallersThread) {
    ToneSignal tone;
    tone.speed = 0;
    auto device = deviceOf(openToneDevice(tone));
    ASSERT_TRUE(device->deliversOnRequest());
    RecordingSink sink(1);
    sink.takeUntilFull();
    sink.pullOnRequest();
    ASSERT_EQ(device->start(sink), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sink.blocks().empty()) << "delivered without a pull";
    EXPECT_TRUE(device->isRunning());
    EXPECT_TRUE(device->pull());
    EXPECT_EQ(sink.blocks().size(), static_cast<std::size_t>(PacedDevice::kMostDeliveriesPerPull));
    EXPECT_EQ(sink.deliveringThreads(), std::set<std::thread::id>{std::this_thread::get_id()});
    sink.setFull(true);
    EXPECT_FALSE(device->pull());
    EXPECT_EQ(sink.blocks().size(), static_cast<std::size_t>(PacedDevice::kMostDeliveriesPerPull));
    sink.setFull(false);
    device->stop();
    EXPECT_FALSE(device->pull());
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(sink.blocks().size(), static_cast<std::size_t>(PacedDevice::kMostDeliveriesPerPull));
    EXPECT_TRUE(sink.endReasons().empty());
    // Started again, on a sink that does not pull, it delivers from its own thread.
    RecordingSink plain(1);
    ASSERT_EQ(device->start(plain), nullptr);
    ASSERT_TRUE(plain.waitForFrames(4800));
    device->stop();
    EXPECT_FALSE(plain.deliveringThreads().contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace av
