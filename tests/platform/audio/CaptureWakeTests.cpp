// The capture thread sleeps until the device has delivered a whole block: no polling, one wake-up
// a block, and a stop that ends it at once.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "av/AVAudioEngine.h"
#include "av/config/AudioPlatform.h"
#include "av/testing/ScriptedPlatform.h"
#include "support/PlatformError.h"
#include "support/Waiting.h"

namespace {

using namespace std::chrono_literals;

// How often a thread of this process has gone to sleep of its own accord.
long voluntarySwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// Relaxed latency gathers blocks by the device's rate; with no device opened there is none, and
// the failed start and the stop after it gather nothing.
TEST(CaptureThreadWakeUp, ARelaxedEngineWhoseDeviceDidNotOpenFailsItsStartAndStops) {
    av::testing::ScriptedPlatform platform;
    platform.failDeviceOpen(pelltest::platformError("no such device"));
    av::RecordingRequest relaxed;
    relaxed.latency = av::CaptureLatency::Relaxed;
    av::AudioPlatform::shared().setRecordingRequest(relaxed);
    {
        av::AVAudioEngine engine;
        engine.inputNode()->installTapOnBus(0, 2048, engine.inputNode()->inputFormatForBus(0),
                                            [](const av::AVAudioPCMBufferRef&, const av::AVAudioTime&) {});
        kest::NSErrorRef error;
        EXPECT_FALSE(engine.startAndReturnError(&error));
        ASSERT_TRUE(error);
        EXPECT_NE(error->localizedDescription().find("no such device"), std::string::npos) << error->localizedDescription();
        engine.stop();
        engine.inputNode()->removeTapOnBus(0);
    }
    av::AudioPlatform::shared().setRecordingRequest({});
}

TEST(CaptureThreadWakeUp, SleepsUntilAWholeBlockIsThereAndWakesOnceABlock) {
    av::testing::ScriptedPlatform platform;
    platform.setHardwareFormat(48000, 1);
    av::AVAudioEngine engine;
    std::atomic<pid_t> captureTid{0};
    std::atomic<int> blocks{0};
    engine.inputNode()->installTapOnBus(0, 2048, engine.inputNode()->inputFormatForBus(0),
                                        [&](const av::AVAudioPCMBufferRef&, const av::AVAudioTime&) {
                                            captureTid = static_cast<pid_t>(::syscall(SYS_gettid));
                                            ++blocks;
                                        });
    kest::NSErrorRef error;
    ASSERT_TRUE(engine.startAndReturnError(&error));
    const std::vector<float> block(1920, 0.25f), tenth(192, 0.25f);
    ASSERT_TRUE(platform.deliver({block}));
    ASSERT_EQ(blocks.load(), 1);
    const pid_t tid = captureTid.load();

    // Idle: a thread that polled every millisecond would have slept and woken hundreds of times.
    const long idleBefore = voluntarySwitches(tid);
    std::this_thread::sleep_for(300ms);
    const long idle = voluntarySwitches(tid) - idleBefore;
    EXPECT_LE(idle, 3) << "the capture thread woke " << idle << " times in 300 ms with nothing to do";

    // Nine tenths of a block wake nothing; the tenth that completes it wakes the thread, once.
    const long partBefore = voluntarySwitches(tid);
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(platform.deliverWithoutWaiting({tenth}));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(blocks.load(), 1);
    EXPECT_LE(voluntarySwitches(tid) - partBefore, 1) << "woken by deliveries that made no block";
    const long wholeBefore = voluntarySwitches(tid);
    ASSERT_TRUE(platform.deliver({tenth}));
    EXPECT_EQ(blocks.load(), 2);
    EXPECT_LE(voluntarySwitches(tid) - wholeBefore, 2);

    // Stop ends the sleeping thread at once.
    std::this_thread::sleep_for(20ms);
    auto stopped = std::async(std::launch::async, [&] { engine.stop(); });
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready) << "stop did not wake the capture thread";
    stopped.wait();
    engine.inputNode()->removeTapOnBus(0);
}

}  // namespace
