/*
 * Checks the recorder's shared state: its values at load, the single channels object and the
 * limits on the target sample rate. The load-time values are copied during static initialisation,
 * so those checks do not depend on test order. Tests that change the rate put the earlier one
 * back, because later tests see the same variable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "engine/RecorderState.h"

namespace pell {
namespace {

// The recorder state as it was when this program was loaded, before any test could start a
// recording: the module's initialisers run before the program's.
struct LoadTimeState {
    bool isRecording;
    bool engineAbsent, nodeAbsent, startTimeAbsent;
    double targetSampleRate;
    kest::NumberRef channels;  // this read is the first access of channels
};

// The lambda runs while namespace-scope objects are initialised, before main starts any test.
const LoadTimeState atLoad = [] {
    return LoadTimeState{isRecording(), audioEngine() == nullptr, inputNode() == nullptr,
                         recordStartTime() == nullptr, targetSampleRate(), channels()};
}();

TEST(RecorderState, StartsWithNoRecordingAndTheDefaultOutputFormat) {
    EXPECT_FALSE(atLoad.isRecording);
    EXPECT_TRUE(atLoad.engineAbsent);
    EXPECT_TRUE(atLoad.nodeAbsent);
    EXPECT_TRUE(atLoad.startTimeAbsent);
    EXPECT_EQ(atLoad.targetSampleRate, 16000.0);
}

TEST(RecorderState, FirstReadOfChannelsGivesTheIntegerOne) {
    ASSERT_TRUE(atLoad.channels);
    EXPECT_TRUE(atLoad.channels->isInteger());
    EXPECT_EQ(atLoad.channels->longLongValue(), 1);
}

TEST(RecorderState, ChannelsIsOneObjectForEveryThread) {
    std::vector<kest::NumberRef> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = channels(); });
    for (auto& t : threads) t.join();
    for (const auto& n : seen) EXPECT_EQ(n, atLoad.channels);
}

TEST(RecorderState, TargetSampleRateIsAVariable) {
    const double before = targetSampleRate();
    setTargetSampleRate(8000.0);
    EXPECT_EQ(targetSampleRate(), 8000.0);
    EXPECT_EQ(pell_targetSampleRate(), 8000.0);
    pell_setTargetSampleRate(22050.0);
    EXPECT_EQ(targetSampleRate(), 22050.0);
    setTargetSampleRate(before);
}

// The host-facing setter takes what pellrec's --rate and the binding's targetSampleRate take.
TEST(RecorderState, ExportedSetterRefusesRatesTheHostsRefuseAndKeepsTheRate) {
    const double before = targetSampleRate();
    for (double accepted : {1000.0, 8000.0, 44100.0, 384000.0}) {
        EXPECT_TRUE(pell_setTargetSampleRate(accepted)) << accepted;
        EXPECT_EQ(pell_targetSampleRate(), accepted);
    }
    // Sets a known rate, so each refusal can be seen to leave it as it was.
    setTargetSampleRate(16000.0);
    // The values 999 and 384001 lie just outside the accepted ends 1000 and 384000, while 16000.5
    // is in range but not whole.
    for (double refused : {0.0, -16000.0, 999.0, 384001.0, 16000.5, 4.2e9, std::nan(""),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(pell_setTargetSampleRate(refused)) << refused;
        EXPECT_EQ(targetSampleRate(), 16000.0) << refused;
    }
    setTargetSampleRate(before);
}

}  // namespace
}  // namespace pell
