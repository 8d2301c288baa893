// Sample types and layouts: the 16-bit rounding rule at its edges, integer inputs, interleaved
// buffers, and the format pairs a converter refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ConverterTestSupport.h"

namespace {

using namespace resample_test;

// One float sample and the 16-bit value it must become.
struct Rounding {
    float in;
    std::int16_t out;
};

TEST(ConverterFormats, FloatTo16BitRoundsToNearestSaturatesAndZeroesNaN) {
    const float inf = std::numeric_limits<float>::infinity();
    // Values are scaled by 32768 and ties go to the even step: 1.5 and 2.5 steps both give 2. Full
    // scale is lopsided: 1.0 would be 32768 and saturates to 32767, while -1.0 is exactly -32768
    // and fits. NaN of either sign gives 0.
    const std::vector<Rounding> cases{
        {0.0f, 0},          {-0.0f, 0},         {1.0f / 32768, 1},     {-1.0f / 32768, -1},  {0.4f / 32768, 0},
        {0.6f / 32768, 1},  {-0.6f / 32768, -1}, {1.5f / 32768, 2},    {2.5f / 32768, 2},    {32766.6f / 32768, 32767},
        {32767.0f / 32768, 32767}, {32767.4f / 32768, 32767}, {1.0f, 32767}, {1.5f, 32767}, {1e30f, 32767}, {inf, 32767},
        {-1.0f, -32768},    {-1.0001f, -32768}, {-1e30f, -32768},     {-inf, -32768},       {-32767.6f / 32768, -32768},
        {std::nanf(""), 0}, {-std::nanf(""), 0},
    };
    // Long enough for the vector path (16 at a time) and its scalar tail to both see every case.
    const std::size_t frames = cases.size() * 3;
    auto block = floatBuffer(16000, 1, frames, [&](unsigned, std::size_t i) { return cases[i % cases.size()].in; });
    // Input and output rates are equal, so no filter mixes neighbouring samples and each output
    // depends on its own input alone.
    const Converted r = convertOnce(block, int16Format(16000), frames);
    ASSERT_EQ(r.out->frameLength(), frames);
    for (std::size_t i = 0; i < frames; ++i)
        EXPECT_EQ(r.out->int16ChannelData()[0][i], cases[i % cases.size()].out) << "input " << cases[i % cases.size()].in;
}

TEST(ConverterFormats, NaNInputWhileResamplingGivesSilenceNotFullScale) {
    // One NaN in an otherwise constant signal, so any output away from it has a single right
    // value.
    auto block = floatBuffer(48000, 1, 1920, [](unsigned, std::size_t i) { return i == 900 ? std::nanf("") : 0.25f; });
    // Priming with the same constant keeps the first outputs level; after silence they would ramp
    // up and match neither 0 nor 8192.
    auto before = floatBuffer(48000, 1, 1920, [](unsigned, std::size_t) { return 0.25f; });
    const Converted r = convertOnce(block, int16Format(16000), 640, before.get());
    int zeros = 0;
    for (std::size_t k = 0; k < 640; ++k) {
        // 0.25 * 32768 is 8192. A filter sum that takes in the NaN is itself NaN, which the
        // rounding turns into 0, so nothing else may appear.
        const std::int16_t v = r.out->int16ChannelData()[0][k];
        if (v == 0) ++zeros;
        else EXPECT_NEAR(v, 8192, 1) << k;
    }
    EXPECT_GT(zeros, 0);  // the frames whose filter reaches the NaN
}

TEST(ConverterFormats, IntegerInputsConvertAtEqualAndDifferentRates) {
    const std::vector<std::int16_t> samples{0, 1, -1, 0x1234, -2, -0x8000, 0x7FFF, 100, -100};
    // 50 ms at 44100 Hz, which is exactly 800 frames at 16000 Hz.
    const std::size_t frames = 2205;
    auto pcm16 = av::AVAudioPCMBuffer::initWithPCMFormat(int16Format(44100), frames);
    auto pcm32 = av::AVAudioPCMBuffer::initWithPCMFormat(format(av::AVAudioPCMFormatInt32, 44100), frames);
    auto asFloat = floatBuffer(44100, 1, frames, [&](unsigned, std::size_t i) { return float(samples[i % samples.size()]) / 32768.0f; });
    pcm16->setFrameLength(frames);
    pcm32->setFrameLength(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        pcm16->int16ChannelData()[0][i] = samples[i % samples.size()];
        // The sample fills the high half, and odd frames add 0x7FFF, just under half a 16-bit
        // step: for sample 1 that is 98303 / 65536 = 1.49998, which still rounds to 1. The
        // extremes stay within 32 bits. With nine samples in the cycle, each one meets both odd
        // and even frames.
        pcm32->int32ChannelData()[0][i] = std::int32_t{samples[i % samples.size()]} * 65536 + (i % 2 ? 0x7FFF : 0);
    }
    // Equal rates: exact copies (32-bit rounds its low half away).
    for (const auto& input : {pcm16, pcm32}) {
        const Converted r = convertOnce(input, int16Format(44100), frames);
        ASSERT_EQ(r.out->frameLength(), frames);
        for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(r.out->int16ChannelData()[0][i], samples[i % samples.size()]) << i;
    }
    // Resampled: integer input gives what the same values as float give.
    const Converted reference = convertOnce(asFloat, int16Format(16000), 800);
    const Converted from16 = convertOnce(pcm16, int16Format(16000), 800);
    for (std::size_t k = 0; k < 800; ++k) EXPECT_EQ(from16.out->int16ChannelData()[0][k], reference.out->int16ChannelData()[0][k]);
}

TEST(ConverterFormats, InterleavedBuffersGiveThePlanarFrames) {
    const std::size_t frames = 1920;
    // Channel 0 carries 1000 Hz and channel 1 440 Hz, so mixed-up channels show.
    auto planar = floatBuffer(48000, 2, frames, [](unsigned c, std::size_t i) { return float(sine(0.4, c ? 440 : 1000, double(i) / 48000)); });
    auto interleaved = av::AVAudioPCMBuffer::initWithPCMFormat(format(av::AVAudioPCMFormatFloat32, 48000, 2, true), frames);
    interleaved->setFrameLength(frames);
    // An interleaved buffer has a single plane: frame i of channel c is at 2 * i + c.
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < 2; ++c) interleaved->floatChannelData()[0][2 * i + c] = planar->floatChannelData()[c][i];
    const Converted a = convertOnce(planar, int16Format(16000, 2), 640);
    // The output is interleaved as well, so this run covers reading and writing that layout, and
    // the comparison maps [0][2k + c] to [c][k].
    const Converted b = convertOnce(interleaved, format(av::AVAudioPCMFormatInt16, 16000, 2, true), 640);
    ASSERT_EQ(b.out->frameLength(), 640u);
    for (std::size_t k = 0; k < 640; ++k)
        for (unsigned c = 0; c < 2; ++c) ASSERT_EQ(b.out->int16ChannelData()[0][2 * k + c], a.out->int16ChannelData()[c][k]) << k;
    // The channels stay apart: channel 1 is not channel 0.
    int differ = 0;
    for (std::size_t k = 0; k < 640; ++k) differ += a.out->int16ChannelData()[0][k] != a.out->int16ChannelData()[1][k];
    EXPECT_GT(differ, 300);
}

TEST(ConverterFormats, FloatAnd32BitOutputsHoldTheFilteredValues) {
    auto block = floatBuffer(48000, 1, 1920, [](unsigned, std::size_t i) { return float(sine(0.5, 1000, double(i) / 48000)); });
    const Converted f = convertOnce(block, floatFormat(16000), 640);
    const Converted i32 = convertOnce(block, format(av::AVAudioPCMFormatInt32, 16000), 640);
    const Converted i16 = convertOnce(block, int16Format(16000), 640);
    for (std::size_t k = 0; k < 640; ++k) {
        const float y = f.out->floatChannelData()[0][k];
        // Full scale is 2^31 for 32-bit output. A float near 0.5 has steps of about 6e-8, so 1e-7
        // allows for little more than its own precision.
        EXPECT_NEAR(double(i32.out->int32ChannelData()[0][k]) / 2147483648.0, y, 1e-7);
        // The 16-bit output must be the same filtered value rounded once. By default lrint sends
        // ties to even, as the 16-bit rule does.
        EXPECT_EQ(i16.out->int16ChannelData()[0][k], std::int16_t(std::lrint(y * 32768.0f)));
    }
}

TEST(ConverterFormats, RefusesFormatsItCannotConvert) {
    // More output channels than input channels are refused; fewer are accepted, as the last test
    // here shows.
    EXPECT_FALSE(av::AVAudioConverter::initFromFormat(floatFormat(48000, 1), int16Format(16000, 2)));
    EXPECT_FALSE(av::AVAudioConverter::initFromFormat(format(av::AVAudioPCMFormatFloat64, 48000), int16Format(16000)));
    // A null format on either side gives an empty result instead of being dereferenced.
    EXPECT_FALSE(av::AVAudioConverter::initFromFormat(nullptr, int16Format(16000)));
    EXPECT_FALSE(av::AVAudioConverter::initFromFormat(floatFormat(48000), nullptr));
    // The accepted side of the limits: 64 channels, and a rate that is not whole hertz with 32-bit
    // input.
    EXPECT_TRUE(av::AVAudioConverter::initFromFormat(floatFormat(48000, 64), int16Format(16000, 64)));
    EXPECT_TRUE(av::AVAudioConverter::initFromFormat(format(av::AVAudioPCMFormatInt32, 7350.5), floatFormat(8000)));
}

TEST(ConverterFormats, SixtyFourChannelsAreEachConvertedAlone) {
    // Each channel has a tone of its own, 90 Hz apart: 3430 Hz for channel 37 and 5770 Hz for
    // channel 63, below the 8000 Hz that a 16000 Hz output can carry.
    auto block = floatBuffer(44100, 64, 2205, [](unsigned c, std::size_t i) { return float(sine(0.3, 100.0 + 90.0 * c, double(i) / 44100)); });
    auto mono = floatBuffer(44100, 1, 2205, [](unsigned, std::size_t i) { return float(sine(0.3, 100.0 + 90.0 * 37, double(i) / 44100)); });
    const Converted all = convertOnce(block, int16Format(16000, 64), 800);
    const Converted one = convertOnce(mono, int16Format(16000, 1), 800);
    // Bit for bit, so neither the neighbouring channels nor the channel count may affect how a
    // channel is computed.
    for (std::size_t k = 0; k < 800; ++k) ASSERT_EQ(all.out->int16ChannelData()[37][k], one.out->int16ChannelData()[0][k]) << k;
}


TEST(ConverterFormats, FewerOutputChannelsTakeTheFirstInputChannelsBitForBit) {
    // Channel 0 of a stereo block into a mono output, primed with a mono tail: what a mono
    // conversion of channel 0 alone gives, and channel 1 is never read (it holds NaN here).
    auto stereo = floatBuffer(22050, 2, 1985, [](unsigned c, std::size_t i) {
        // If channel 1 were read into the sums, the NaN would turn outputs into 0 and break the
        // match below.
        return c ? NAN : float(sine(0.4, 997, double(i) / 22050));
    });
    auto mono = floatBuffer(22050, 1, 1985, [](unsigned, std::size_t i) { return float(sine(0.4, 997, double(i) / 22050)); });
    // The tail's time runs from -300 to -1 frames, so the sine passes into the block's frame 0
    // without a jump.
    auto tail = floatBuffer(22050, 1, 300, [](unsigned, std::size_t i) { return float(sine(0.4, 997, (double(i) - 300) / 22050)); });
    // 1985 frames at 22050 Hz make 1440.4 at 16000 Hz, hence 1440 whole outputs.
    const Converted fromStereo = convertOnce(stereo, int16Format(16000, 1), 1440, tail.get());
    const Converted fromMono = convertOnce(mono, int16Format(16000, 1), 1440, tail.get());
    ASSERT_EQ(fromStereo.out->frameLength(), 1440u);
    for (std::size_t k = 0; k < 1440; ++k)
        ASSERT_EQ(fromStereo.out->int16ChannelData()[0][k], fromMono.out->int16ChannelData()[0][k]) << k;
}

}  // namespace
