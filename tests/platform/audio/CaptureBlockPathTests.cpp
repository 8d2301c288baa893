// The capture thread's path from the ring to the tap allocates nothing once it runs, and hands a
// block buffer it keeps for the next block only when the tap did not hold on to it.
//
// Every allocation of the process is counted by the thread that makes it (AllocationCount.h); the
// tap, which itself allocates nothing, notes the capture thread's count at each call, so the
// difference between two calls is what the engine allocated for the block in between.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

#include "av/AVAudioEngine.h"
#include "av/testing/ScriptedPlatform.h"
#include "support/AllocationCount.h"

namespace {

constexpr int kBlocks = 24;
constexpr std::uint32_t kBlockFrames = 1920;  // the engine's block at 48 kHz for a 2048-frame tap

struct Delivery {
    av::testing::ScriptedPlatform platform;
    av::AVAudioEngine engine;

    Delivery() { platform.setHardwareFormat(48000, 1); }
    ~Delivery() {
        engine.stop();
        engine.inputNode()->removeTapOnBus(0);
    }
    // Block k holds k + 1 in every sample, so a buffer overwritten by a later block shows.
    void deliverBlocks() {
        for (int k = 0; k < kBlocks; ++k) ASSERT_TRUE(platform.deliver({std::vector<float>(kBlockFrames, static_cast<float>(k + 1))}));
    }
};

TEST(CaptureBlockPath, CutsEveryBlockAfterTheFirstWithoutAnAllocation) {
    Delivery d;
    std::array<std::size_t, kBlocks> allocationsAt{};
    std::array<bool, kBlocks> contentRight{};
    std::atomic<int> calls{0};
    d.engine.inputNode()->installTapOnBus(0, 2048, d.engine.inputNode()->inputFormatForBus(0),
                                          [&](const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime&) {
                                              const int k = calls.load();
                                              if (k >= kBlocks) return;
                                              allocationsAt[k] = pelltest::allocationsOnThisThread();
                                              const float* samples = buffer->floatChannelData()[0];
                                              bool right = buffer->frameLength() == kBlockFrames;
                                              for (std::uint32_t i = 0; right && i < buffer->frameLength(); ++i)
                                                  right = samples[i] == static_cast<float>(k + 1);
                                              contentRight[k] = right;
                                              calls.store(k + 1);
                                          });
    kest::NSErrorRef error;
    ASSERT_TRUE(d.engine.startAndReturnError(&error));
    d.deliverBlocks();
    ASSERT_EQ(calls.load(), kBlocks);
    for (int k = 0; k < kBlocks; ++k) EXPECT_TRUE(contentRight[k]) << "block " << k << " is not what was delivered";
    for (int k = 2; k < kBlocks; ++k)
        EXPECT_EQ(allocationsAt[k] - allocationsAt[k - 1], 0u) << "the capture thread allocated before block " << k;
}

TEST(CaptureBlockPath, ABufferTheTapKeepsIsNeverWrittenAgain) {
    Delivery d;
    std::vector<av::AVAudioPCMBufferRef> kept;
    kept.reserve(kBlocks);
    d.engine.inputNode()->installTapOnBus(0, 2048, d.engine.inputNode()->inputFormatForBus(0),
                                          [&](const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime&) {
                                              // Every other block is held on to, as a host that queues buffers does.
                                              if (kept.size() < kBlocks) kept.push_back(kept.size() % 2 == 0 ? buffer : nullptr);
                                          });
    kest::NSErrorRef error;
    ASSERT_TRUE(d.engine.startAndReturnError(&error));
    d.deliverBlocks();
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(kBlocks));
    for (int k = 0; k < kBlocks; k += 2) {
        ASSERT_TRUE(kept[k]);
        ASSERT_EQ(kept[k]->frameLength(), kBlockFrames);
        EXPECT_EQ(kept[k]->floatChannelData()[0][0], static_cast<float>(k + 1)) << "block " << k << " was overwritten";
        EXPECT_EQ(kept[k]->floatChannelData()[0][kBlockFrames - 1], static_cast<float>(k + 1)) << "block " << k << " was overwritten";
    }
}

}  // namespace
