// What a device leaves in the ring when it ends on its own reaches the tap as one last, shorter
// block: no frame of a file played once is lost for not filling a whole block.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "av/AVAudioEngine.h"
#include "av/testing/ScriptedPlatform.h"

namespace {

struct EndRow {
    const char* name;
    std::size_t delivered;                   // frames at 48 kHz, where a block is 1920
    std::vector<std::uint32_t> blockLengths;  // what the tap receives
};

void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }

class DeviceEnd : public ::testing::TestWithParam<EndRow> {};

TEST_P(DeviceEnd, TapGetsWholeBlocksThenTheRestAsOneShorterBlock) {
    av::testing::ScriptedPlatform platform;
    platform.setHardwareFormat(48000, 1);
    av::AVAudioEngine engine;
    std::mutex mutex;
    std::vector<std::uint32_t> lengths;
    std::vector<float> received;
    engine.inputNode()->installTapOnBus(0, 2048, engine.inputNode()->inputFormatForBus(0),
                                        [&](const av::AVAudioPCMBufferRef& buffer, const av::AVAudioTime&) {
                                            std::lock_guard lock(mutex);
                                            lengths.push_back(buffer->frameLength());
                                            const float* samples = buffer->floatChannelData()[0];
                                            received.insert(received.end(), samples, samples + buffer->frameLength());
                                        });
    kest::NSErrorRef error;
    ASSERT_TRUE(engine.startAndReturnError(&error));

    // A ramp, so that order and completeness show in the samples.
    std::vector<float> ramp(GetParam().delivered);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 65536.0f;
    if (!ramp.empty()) {
        ASSERT_TRUE(platform.deliver({ramp}));
    }
    ASSERT_TRUE(platform.endDevice("the file ended"));
    engine.stop();
    engine.inputNode()->removeTapOnBus(0);

    std::lock_guard lock(mutex);
    EXPECT_EQ(lengths, GetParam().blockLengths);
    EXPECT_EQ(received, ramp);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceEnd,
                         ::testing::Values(EndRow{"TwoAndAHalfBlocks", 2 * 1920 + 960, {1920, 1920, 960}},
                                           EndRow{"ExactlyTwoBlocks", 2 * 1920, {1920, 1920}},
                                           EndRow{"LessThanOneBlock", 100, {100}},
                                           EndRow{"Nothing", 0, {}}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
