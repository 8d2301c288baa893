#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pell
