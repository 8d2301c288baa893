/*
 * Checks how captured float audio becomes the 16-bit PCM frames that onFrame receives. The first
 * tests call the packing and capacity functions directly, with no recording running. The fixture
 * tests go through the module instead: startRecording brings the engine up, the scripted platform
 * delivers float samples per channel, and the frames are read back from Reports. The closing
 * parameterized test compares block-by-block output with one conversion of the same signal.
 */
#include <cmath>

#include "EngineFixture.h"
#include "av/AVAudioConverter.h"
#include "engine/CaptureTap.h"

namespace pell::testing {
namespace {

TEST(CapturePacking, SamplesAreLittleEndianTwosComplement) {
    // -2 is 0xFFFE and comes out as FE FF, low byte first; -0x8000 and 0x7FFF show that both ends
    // of the range pass unchanged.
    const std::int16_t samples[] = {0x1234, -2, -0x8000, 0x7FFF, 0};
    const auto bytes = CaptureTap::pack(samples, 1, 5)->bytes();
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x34, 0x12, 0xFE, 0xFF, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00}));
}

TEST(CapturePacking, TakesOnlyChannelZeroOfInterleavedSamples) {
    const std::int16_t interleaved[] = {1, 100, 2, 200, 3, 300};
    EXPECT_EQ(CaptureTap::pack(interleaved, 2, 3)->bytes(), (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0}));
}

struct CapacityRow {
    double frames, ratio;
    std::optional<av::AVAudioFrameCount> capacity;
};

TEST(CaptureCapacity, TruncatesTheProductAndRefusesWhatDoesNotFit) {
    // An empty capacity means refusal, which differs from a capacity of 0. 100 x 16000/44100 is
    // 36.28 and gives 36; 100 x -0.005 is -0.5, which truncates to 0, while 100 x -0.01 is -1 and
    // is refused. 4294967295 is the largest 32-bit count, so one more is refused, as are infinity
    // and NaN.
    const CapacityRow rows[] = {
        {480, 16000.0 / 48000.0, 160},     {100, 16000.0 / 44100.0, 36},     {1920, 16000.0 / 48000.0, 640},
        {2205, 16000.0 / 44100.0, 800},    {1, 16000.0 / 48000.0, 0},        {0, 1.0, 0},
        {100, -0.005, 0},                  {100, -0.01, std::nullopt},       {100, INFINITY, std::nullopt},
        {100, NAN, std::nullopt},          {4294967296.0, 1.0, std::nullopt}, {4294967295.0, 1.0, 4294967295u},
        {2048, 16000.0 / 0.0, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CaptureTap::capacityFor(row.frames, row.ratio), row.capacity) << row.frames << " x " << row.ratio;
}

class CaptureTapBlocks : public EngineTest {};

TEST_F(CaptureTapBlocks, TwoChannelsDeliverChannelZeroOnly) {
    platform->setHardwareFormat(48000.0, 2);
    Reports reports;
    startRecording(reports);
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920), std::vector<float>(1920, 0.9f)}));
    ASSERT_EQ(reports.frameCount(), 1u);
    EXPECT_EQ(reports.frames.front()->size(), 2u * 640u);
    // The tone of channel 0, not the steady level of channel 1; past the filter's start-up.
    EXPECT_NEAR(pelltest::zeroCrossingFrequency(samplesOf(*reports.frames.front()), 16000, 160), 1000, 10);
}

// Host code may swap or clear onFrame while it records: each block reads the member anew.
TEST_F(CaptureTapBlocks, OnFrameIsReadForEveryBlock) {
    Reports reports;
    auto options = reports.options();
    startRecording(reports, options);
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
    std::atomic<int> replacementFrames{0};
    options->setOnFrame(OnFrameCallback::make([&](kest::Value) { ++replacementFrames; }));
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
    // With the callback cleared the block is still consumed, so deliver succeeds while both
    // counters stay at 1.
    options->setOnFrame(nullptr);
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 1920)}));
    EXPECT_EQ(reports.frameCount(), 1u);
    EXPECT_EQ(replacementFrames.load(), 1);
}

TEST_F(CaptureTapBlocks, FrameLengthIsTwiceTheCapacityForOddBlocks) {
    platform->setHardwareFormat(44100.0, 1);
    const std::uint32_t blockSizes[] = {100, 1, 7, 2205, 4096};
    for (std::uint32_t block : blockSizes) {
        platform->setBlockFrames(block);
        Reports reports;
        startRecording(reports);
        ASSERT_TRUE(platform->deliver({sine(440, 44100, block)}));
        ASSERT_EQ(reports.frameCount(), 1u) << block;
        // Truncation applies to the sample count, before doubling: 100 frames give 36 samples and
        // 72 bytes, 7 give 2 samples and 4 bytes. A block of 1 gives 0 samples, yet a frame of 0
        // bytes is still reported.
        EXPECT_EQ(reports.frames.front()->size(), 2u * static_cast<std::size_t>(block * (16000.0 / 44100.0))) << block;
        // The callbacks point into this pass's Reports, so the recording must end before that
        // object goes out of scope.
        stopAudioRecord();
    }
}

TEST_F(CaptureTapBlocks, WithoutOnFrameBlocksAreConsumedSilently) {
    Reports reports;
    startAudioRecord(reports.options(/*withFrames=*/false));
    ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.startCount() == 1; }));
    ASSERT_TRUE(eventually([&] { return platform->deviceStarted(); }));
    EXPECT_TRUE(platform->deliver({sine(1000, 48000, 1920 * 2)}));
    EXPECT_EQ(reports.errorCount(), 0u);
}

TEST_F(CaptureTapBlocks, TargetRateChangedMidRecordingChangesTheNextCapacity) {
    platform->setBlockFrames(480);
    Reports reports;
    startRecording(reports);
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 480)}));
    // 480 frames gave 160 samples, or 320 bytes, at 16 kHz; at 8 kHz the ratio is 1/6, giving 80
    // samples and 160 bytes.
    setTargetSampleRate(8000.0);
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 480)}));
    setTargetSampleRate(-16000.0);  // no sound capacity: the block is skipped
    ASSERT_TRUE(platform->deliver({sine(1000, 48000, 480)}));
    ASSERT_EQ(reports.frameCount(), 2u);
    EXPECT_EQ(reports.frames[0]->size(), 320u);
    EXPECT_EQ(reports.frames[1]->size(), 160u);
}

TEST_F(CaptureTapBlocks, BlocksAreCutToWholeTenMillisecondPeriods) {
    struct Row { double rate; std::size_t block, bytes; };
    // The expected block is the number of 10 ms periods nearest to 2048 frames. At 44100 Hz a
    // period is 441 frames and 2048 / 441 is 4.64, so five periods make 2205 frames, which convert
    // to 800 samples or 1600 bytes.
    for (const Row row : {Row{48000, 1920, 1280}, Row{44100, 2205, 1600}, Row{16000, 2080, 4160}, Row{8000, 2080, 8320}}) {
        platform->setHardwareFormat(row.rate, 1);
        Reports reports;
        startRecording(reports);
        // A block and a half: exactly one whole block reaches the tap.
        ASSERT_TRUE(platform->deliver({sine(500, row.rate, row.block + row.block / 2)}));
        ASSERT_EQ(reports.frameCount(), 1u) << row.rate;
        EXPECT_EQ(reports.frames.front()->size(), row.bytes) << row.rate;
        stopAudioRecord();
    }
}

// Feeding a recording block by block gives the frames of one conversion of the whole signal,
// and no block edge carries more error than the middle of a block.
struct SignalRow {
    const char* name;
    double rate;
    bool sweep;
};

class ChunkInvariance : public EngineTest, public ::testing::WithParamInterface<SignalRow> {};

std::vector<float> signal(const SignalRow& row, std::size_t frames) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // The sweep's frequency is the derivative of its phase over 2 pi: 100 + 6900 t / T for a
        // signal lasting T, which reaches 7000 Hz at the end, below the 8 kHz limit of a 16 kHz
        // output.
        const double t = double(i) / row.rate;
        // A sweep from 100 Hz to 7 kHz over the signal, or a 1 kHz tone, at -6 dBFS.
        const double phase = row.sweep ? 2 * M_PI * (100 * t + (6900.0 / (2.0 * frames / row.rate)) * t * t)
                                       : 2 * M_PI * 1000 * t;
        s[i] = static_cast<float>(0.5 * std::sin(phase));
    }
    return s;
}

TEST_P(ChunkInvariance, BlockedConversionMatchesWholeConversion) {
    const SignalRow row = GetParam();
    // Must equal the block size the tap works with, or deliveries and frames would not pair up:
    // 480 x 4 = 1920 at 48 kHz, 441 x 5 = 2205 at 44.1 kHz.
    const std::uint32_t block = static_cast<std::uint32_t>(row.rate / 100) * static_cast<std::uint32_t>(std::lround(2048 / (row.rate / 100)));
    const std::size_t blocks = 12;
    const auto input = signal(row, block * blocks);

    platform->setHardwareFormat(row.rate, 1);
    Reports reports;
    startRecording(reports);
    for (std::size_t b = 0; b < blocks; ++b)
        ASSERT_TRUE(platform->deliver({std::vector<float>(input.begin() + b * block, input.begin() + (b + 1) * block)}));
    ASSERT_EQ(reports.frameCount(), blocks);
    std::vector<std::int16_t> blocked;
    for (const auto& f : reports.frames) {
        const auto s = samplesOf(*f);
        blocked.insert(blocked.end(), s.begin(), s.end());
    }

    auto in = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, row.rate, 1, false);
    auto out = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, 16000, 1, false);
    auto whole = av::AVAudioPCMBuffer::initWithPCMFormat(in, static_cast<av::AVAudioFrameCount>(input.size()));
    std::copy(input.begin(), input.end(), whole->floatChannelData()[0]);
    whole->setFrameLength(static_cast<av::AVAudioFrameCount>(input.size()));
    auto expected = av::AVAudioPCMBuffer::initWithPCMFormat(out, static_cast<av::AVAudioFrameCount>(blocked.size()));
    auto converter = av::AVAudioConverter::initFromFormat(in, out);
    ASSERT_TRUE(converter);
    kest::NSErrorRef error;
    // The input block hands over the whole signal and reports no end of stream, so the output
    // buffer's capacity, set to the blocked length, bounds the conversion.
    converter->convertToBuffer(*expected, &error, [&](av::AVAudioPacketCount, av::AVAudioConverterInputStatus* status) {
        *status = av::AVAudioConverterInputStatus::HaveData;
        return whole;
    });
    ASSERT_EQ(expected->frameLength(), blocked.size());

    const std::size_t outBlock = blocked.size() / blocks;
    int edgeError = 0, middleError = 0, worst = 0;
    for (std::size_t k = 0; k < blocked.size(); ++k) {
        const int difference = std::abs(blocked[k] - expected->int16ChannelData()[0][k]);
        worst = std::max(worst, difference);
        const std::size_t position = k % outBlock;
        if (position < 4 || position >= outBlock - 4) edgeError = std::max(edgeError, difference);
        else middleError = std::max(middleError, difference);
    }
    EXPECT_LE(worst, 1);
    // The floor of 1 lets an edge differ by one step even where the middle matches exactly.
    EXPECT_LE(edgeError, std::max(middleError, 1));
}

INSTANTIATE_TEST_SUITE_P(Signals, ChunkInvariance,
                         ::testing::Values(SignalRow{"tone48k", 48000, false}, SignalRow{"sweep48k", 48000, true},
                                           SignalRow{"tone44k", 44100, false}, SignalRow{"sweep44k", 44100, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pell::testing
