#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "SpscRing.h"
#include "av/backend/CaptureDevice.h"

namespace {

std::vector<float> ramp(std::size_t frames, float from) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) x[i] = from + float(i);
    return x;
}

// A capacity that is no power of two is kept as it is (the engine's ring is its length of audio),
// and wraps as one that is. The ring stays nearly full, written and read in pieces of other
// lengths, so that every piece starts at another place and the live frames cover the wrap.
TEST(SpscRing, KeepsFramesInOrderAcrossTheWrap) {
    for (const auto& shape : {std::pair{8u, 1u}, {8u, 2u}, {8u, 3u}, {7u, 1u}, {7u, 2u}, {13u, 3u}}) {
        const std::uint32_t capacity = shape.first, channels = shape.second;
        SCOPED_TRACE(testing::Message() << capacity << " frames, " << channels << " channels");
        av::SpscRing ring(capacity, channels);
        ASSERT_EQ(ring.capacityFrames(), capacity);
        float nextIn = 0, nextOut = 0;
        std::size_t wrong = 0;
        const auto put = [&](std::size_t frames) {
            std::vector<std::vector<float>> sent;
            std::vector<const float*> in;
            for (std::uint32_t c = 0; c < channels; ++c) sent.push_back(ramp(frames, 1000.0f * float(c) + nextIn));
            for (auto& c : sent) in.push_back(c.data());
            EXPECT_EQ(ring.write(in.data(), frames), frames);
            nextIn += float(frames);
        };
        const auto take = [&](std::size_t frames) {
            std::vector<std::vector<float>> got(channels, std::vector<float>(frames));
            std::vector<float*> out;
            for (auto& c : got) out.push_back(c.data());
            EXPECT_EQ(ring.read(out.data(), frames), frames);
            for (std::uint32_t c = 0; c < channels; ++c) wrong += got[c] != ramp(frames, 1000.0f * float(c) + nextOut);
            nextOut += float(frames);
        };
        put(capacity - 3);
        for (unsigned round = 0; round < 3 * capacity; ++round) {
            put(2);
            put(1);
            take(3);
        }
        take(capacity - 3);
        EXPECT_EQ(wrong, 0u) << "pieces read back other than written";
        EXPECT_EQ(ring.available(), 0u);
        EXPECT_EQ(ring.droppedFrames(), 0u);
    }
}

TEST(SpscRing, DropsAndCountsWhatDoesNotFit) {
    av::SpscRing ring(16, 1);
    auto x = ramp(40, 0);
    const float* in[] = {x.data()};
    EXPECT_EQ(ring.write(in, 10), 10u);
    EXPECT_EQ(ring.write(in, 10), 6u);  // only 6 places left
    EXPECT_EQ(ring.write(in, 3), 0u);
    EXPECT_EQ(ring.droppedFrames(), 7u);
    std::vector<float> got(16);
    float* out[] = {got.data()};
    EXPECT_EQ(ring.read(out, 100), 16u);  // reads what there is, no more
    EXPECT_EQ(got[10], 0.0f);             // the first frames of the second write were kept
    EXPECT_EQ(ring.available(), 0u);
}

TEST(SpscRing, OneProducerAndOneConsumerLoseNothingThatFits) {
    av::SpscRing ring(1024, 1);
    constexpr std::size_t kFrames = 200000;
    std::thread producer([&] {
        float value = 0;
        std::size_t sent = 0;
        while (sent < kFrames) {
            float block[64];
            for (float& v : block) v = value++;
            const float* in[] = {block};
            // Writes only when there is room, so nothing is dropped.
            while (1024 - ring.available() < 64) std::this_thread::yield();
            ASSERT_EQ(ring.write(in, 64), 64u);
            sent += 64;
        }
    });
    std::size_t received = 0;
    float expected = 0;
    std::vector<float> chunk(100);
    float* out[] = {chunk.data()};
    while (received < kFrames / 64 * 64) {
        const std::size_t n = ring.read(out, chunk.size());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(chunk[i], expected++);
        received += n;
    }
    producer.join();
    EXPECT_EQ(ring.droppedFrames(), 0u);
}

struct BlockRow {
    double rate;
    std::uint32_t requested, expected;
};

TEST(TapBlockFrames, WholeTenMillisecondPeriodsOfWholeFramesNearestTheRequest) {
    const BlockRow rows[] = {
        {48000, 2048, 1920}, {44100, 2048, 2205}, {16000, 2048, 2080}, {8000, 2048, 2080},   {96000, 2048, 1920},
        {192000, 2048, 1920}, {48000, 100, 480},  {48000, 0, 480},     {384000, 2048, 3840}, {88200, 2048, 1764},
        // 220.5 frames per 10 ms: whole frames come in 20 ms runs of 441.
        {22050, 2048, 2205}, {11025, 2048, 2205},
        // No whole run within 100 ms, or not whole hertz: the request as it is.
        {44056, 2048, 2048}, {47999, 2048, 2048}, {47999, 0, 1}, {44100.5, 2048, 2048},
    };
    for (const auto& row : rows) EXPECT_EQ(av::tapBlockFrames(row.rate, row.requested), row.expected) << row.rate << " " << row.requested;
}

}  // namespace

namespace {

// Interleaved frames reach the engine's ring as a copy, and a sink that takes only channel
// arrays gets them transposed, piece after piece: both give the frames as they were, channel by
// channel, whatever the piece size and channel count.
TEST(InterleavedDelivery, RingAndPlanarSinkGetTheFramesAsTheyWere) {
    struct PlanarSink final : av::CaptureSink {
        explicit PlanarSink(std::uint32_t channels) : got(channels) {}
        void deliver(const float* const* channels, std::uint32_t frames) noexcept override {
            for (std::size_t c = 0; c < got.size(); ++c) got[c].insert(got[c].end(), channels[c], channels[c] + frames);
        }
        void deviceEnded(const std::string&) noexcept override {}
        bool waitUntilDrained(std::chrono::milliseconds) noexcept override { return true; }
        std::vector<std::vector<float>> got;
    };
    for (const std::uint32_t channels : {1u, 2u, 3u, 64u}) {
        SCOPED_TRACE(channels);
        const std::uint32_t frames = 5000;  // more than one stack piece at every channel count
        std::vector<float> interleaved(std::size_t{frames} * channels);
        for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = static_cast<float>(i);

        av::SpscRing ring(8192, channels);
        EXPECT_EQ(ring.writeInterleaved(interleaved.data(), frames), frames);
        std::vector<std::vector<float>> read(channels, std::vector<float>(frames));
        std::vector<float*> pointers;
        for (auto& r : read) pointers.push_back(r.data());
        EXPECT_EQ(ring.read(pointers.data(), frames), frames);

        PlanarSink sink(channels);
        sink.deliverInterleaved(interleaved.data(), channels, frames);
        for (std::uint32_t c = 0; c < channels; ++c) {
            std::vector<float> expected(frames);
            for (std::uint32_t i = 0; i < frames; ++i) expected[i] = interleaved[std::size_t{i} * channels + c];
            EXPECT_EQ(read[c], expected) << "ring, channel " << c;
            EXPECT_EQ(sink.got[c], expected) << "planar sink, channel " << c;
        }
    }
}

}  // namespace
