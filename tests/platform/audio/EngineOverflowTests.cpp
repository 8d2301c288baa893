#include <gtest/gtest.h>

#include <atomic>

#include "av/AVAudioEngine.h"
#include "av/config/AudioPlatform.h"
#include "av/testing/ScriptedPlatform.h"
#include "support/LogCapture.h"
#include "support/Waiting.h"

namespace {

// A tap slower than the device: the ring fills, the device keeps going, frames are dropped and
// counted, and the platform log says so once for the episode.
TEST(CaptureEngineOverflow, SlowTapDropsAndCountsFramesWithoutBlockingTheDevice) {
    av::testing::ScriptedPlatform platform;
    pelltest::LogCapture log;
    const auto before = av::AudioPlatform::captureDiagnostics();
    av::AVAudioEngine engine;
    std::atomic<bool> release{false};
    std::atomic<int> blocks{0};
    engine.inputNode()->installTapOnBus(0, 2048, engine.inputNode()->inputFormatForBus(0),
                                        [&](const av::AVAudioPCMBufferRef&, const av::AVAudioTime&) {
                                            ++blocks;
                                            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                        });
    kest::NSErrorRef error;
    ASSERT_TRUE(engine.startAndReturnError(&error));

    // Five seconds of audio at once: far more than the ring holds while the tap is stuck.
    const std::vector<float> second(48000, 0.25f);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform.deliverWithoutWaiting({second}));
    ASSERT_TRUE(pelltest::eventually([&] { return blocks.load() == 1; }));
    const std::uint64_t dropped = engine.droppedFrameCount();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, 5u * 48000u);

    release = true;
    // What the ring kept reaches the tap in whole blocks; what it dropped is counted.
    const std::uint64_t kept = 5 * 48000 - dropped;
    EXPECT_TRUE(pelltest::eventually([&] { return std::uint64_t(blocks.load()) == kept / 1920; }));
    engine.stop();
    engine.inputNode()->removeTapOnBus(0);
    EXPECT_EQ(engine.droppedFrameCount(), dropped);
    // A host that never sees the engine reads the same count from the platform.
    const auto after = av::AudioPlatform::captureDiagnostics();
    EXPECT_EQ(after.droppedFrames - before.droppedFrames, dropped);
    EXPECT_EQ(after.failedTapFrames, before.failedTapFrames);
    int overflowLines = 0;
    for (const auto& line : log.lines()) overflowLines += line.find("capture ring overflowed") != std::string::npos;
    EXPECT_EQ(overflowLines, 1);
}

// A tap that throws loses its block's audio; the platform counts the frames it lost, and the
// recording's observer hears of each such block as a gap of its own kind.
TEST(CaptureEngineOverflow, FramesOfABlockWhoseTapThrewAreCounted) {
    struct Gaps : av::CaptureObserver {
        void captureGap(std::uint64_t frames, double, av::CaptureGapKind kind, const std::string&) noexcept override {
            if (kind == av::CaptureGapKind::tapFailed) tapFailedFrames += frames;
            else ++others;
        }
        std::atomic<std::uint64_t> tapFailedFrames{0};
        std::atomic<int> others{0};
    };
    av::testing::ScriptedPlatform platform;
    pelltest::LogCapture log;
    auto gaps = std::make_shared<Gaps>();
    av::AudioPlatform::shared().setCaptureObserver(gaps);
    av::AVAudioEngine engine;
    std::atomic<int> calls{0};
    engine.inputNode()->installTapOnBus(0, 2048, engine.inputNode()->inputFormatForBus(0),
                                        [&](const av::AVAudioPCMBufferRef&, const av::AVAudioTime&) {
                                            if (calls++ % 2 == 0) throw std::runtime_error("host code failed");
                                        });
    kest::NSErrorRef error;
    ASSERT_TRUE(engine.startAndReturnError(&error));
    const auto before = av::AudioPlatform::captureDiagnostics();
    // Five blocks of 1920 frames: the first, third and fifth throw.
    ASSERT_TRUE(platform.deliver({std::vector<float>(5 * 1920, 0.1f)}));
    engine.stop();
    engine.inputNode()->removeTapOnBus(0);
    const auto after = av::AudioPlatform::captureDiagnostics();
    EXPECT_EQ(calls.load(), 5);
    EXPECT_EQ(after.failedTapFrames - before.failedTapFrames, 3u * 1920u);
    EXPECT_EQ(after.droppedFrames, before.droppedFrames);
    EXPECT_EQ(gaps->tapFailedFrames.load(), 3u * 1920u);
    EXPECT_EQ(gaps->others.load(), 0);
    av::AudioPlatform::shared().setCaptureObserver(nullptr);
}

}  // namespace
