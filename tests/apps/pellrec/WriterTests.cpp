// The app's writer path on its own: the bounded queue between onFrame and the writer thread,
// drop counting while the output stalls, and the duration cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FrameWriter.h"
#include "LevelMeter.h"
#include "pell/host/FrameQueue.h"

namespace pellrec {
namespace {

using pell::host::FrameQueue;

// An output whose writes can be held, as a stalled disk holds them; it keeps what it gets.
class HeldOutput final : public AudioOutput {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool hold = false;
        bool blocked = false;
        std::optional<WriteError> failWith;
        std::optional<std::size_t> failingWrite;  // the write that fails with failWith; none: every one
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> writes;  // the size of each write
    };
    explicit HeldOutput(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::optional<WriteError> write(const std::uint8_t* bytes, std::size_t size) override {
        std::unique_lock lock(state_->mutex);
        state_->blocked = true;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return !state_->hold; });
        state_->blocked = false;
        state_->writes.push_back(size);
        if (state_->failWith && (!state_->failingWrite || *state_->failingWrite == state_->writes.size() - 1)) return state_->failWith;
        state_->bytes.insert(state_->bytes.end(), bytes, bytes + size);
        state_->changed.notify_all();
        return std::nullopt;
    }
    std::optional<std::string> close() override { return std::nullopt; }
    void discard() override {}
    std::uint64_t bytesWritten() const override { return state_->bytes.size(); }
    std::string where() const override { return "held"; }
    int sampleRate() const override { return 16000; }

private:
    std::shared_ptr<State> state_;
};

Frame frameOf(std::size_t samples, std::uint8_t fill) {
    return {std::make_shared<const kest::ByteArray>(std::vector<std::uint8_t>(2 * samples, fill)), 0.0};
}

TEST(FrameQueue, RefusesWhenFullAndKeepsOrder) {
    FrameQueue<int> q(3);
    EXPECT_TRUE(q.tryPush(0));
    EXPECT_EQ(q.pop(), 0);
    EXPECT_TRUE(q.tryPush(0));
    EXPECT_EQ(q.mostHeld(), 1u) << "a push after a pop held one item, not two";
    for (int i = 1; i < 3; ++i) EXPECT_TRUE(q.tryPush(int(i)));
    EXPECT_FALSE(q.tryPush(99));
    EXPECT_EQ(q.mostHeld(), 3u);
    EXPECT_EQ(q.pop(), 0);
    EXPECT_TRUE(q.tryPush(3));
    EXPECT_EQ(q.mostHeld(), 3u);
    q.close();
    EXPECT_FALSE(q.tryPush(4)) << "a closed queue takes nothing";
    EXPECT_EQ(q.pop(), 1);
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.pop(), 3);
    EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(FrameWriter, CountsDropsWhileTheOutputStallsAndLosesNothingElse) {
    auto state = std::make_shared<HeldOutput::State>();
    state->hold = true;
    constexpr std::size_t kCapacity = 8;
    FrameWriter::Options options;
    options.queueFrames = kCapacity;
    FrameWriter writer(std::make_unique<HeldOutput>(state), nullptr, options);

    writer.push(frameOf(4, 0));
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->blocked; });
    }
    // The writer holds frame 0; the queue takes kCapacity more, the rest are dropped.
    for (std::uint8_t i = 1; i <= kCapacity + 5; ++i) writer.push(frameOf(4, i));
    EXPECT_EQ(writer.dropped(), 5u);
    {
        std::lock_guard lock(state->mutex);
        state->hold = false;
    }
    state->changed.notify_all();
    EXPECT_EQ(writer.finish(), std::nullopt);

    EXPECT_EQ(writer.frames(), kCapacity + 1);
    ASSERT_EQ(state->bytes.size(), (kCapacity + 1) * 8);
    for (std::size_t f = 0; f <= kCapacity; ++f) EXPECT_EQ(state->bytes[f * 8], f) << "frame " << f << " out of order";
}

void release(HeldOutput::State& state) {
    {
        std::lock_guard lock(state.mutex);
        state.hold = false;
    }
    state.changed.notify_all();
}

void waitUntilBlocked(HeldOutput::State& state) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.blocked; });
}

TEST(FrameWriter, ASourceThatCanWaitIsHeldBackInsteadOfDropped) {
    auto state = std::make_shared<HeldOutput::State>();
    state->hold = true;
    constexpr std::size_t kCapacity = 4;
    FrameWriter::Options options;
    options.queueFrames = kCapacity;
    FrameWriter writer(std::make_unique<HeldOutput>(state), nullptr, options);
    writer.push(frameOf(4, 0));
    waitUntilBlocked(*state);
    for (std::uint8_t i = 1; i <= kCapacity; ++i) ASSERT_TRUE(writer.push(frameOf(4, i), true));
    // The queue is full: the next waiting push returns only once the output has taken frames.
    std::atomic<bool> returned{false};
    std::thread capture([&] {
        for (std::uint8_t i = kCapacity + 1; i <= kCapacity + 6; ++i) writer.push(frameOf(4, i), true);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "a full queue did not hold the push back";
    release(*state);
    capture.join();
    EXPECT_EQ(writer.finish(), std::nullopt);
    EXPECT_EQ(writer.dropped(), 0u);
    ASSERT_EQ(writer.frames(), kCapacity + 7);
    for (std::size_t f = 0; f <= kCapacity + 6; ++f) EXPECT_EQ(state->bytes[f * 8], f) << "frame " << f << " out of order";
}

TEST(FrameWriter, AWriterStuckInItsOutputIsAbandonedAndAWaitingPushReleased) {
    auto state = std::make_shared<HeldOutput::State>();
    state->hold = true;
    FrameWriter::Options options;
    options.queueFrames = 2;
    auto writer = std::make_unique<FrameWriter>(std::make_unique<HeldOutput>(state), nullptr, options);
    writer->push(frameOf(4, 0));
    waitUntilBlocked(*state);
    writer->push(frameOf(4, 1), true);
    writer->push(frameOf(4, 2), true);
    std::thread capture([&] { writer->push(frameOf(4, 3), true); });
    writer->close();
    capture.join();  // would hang if close left it waiting
    EXPECT_EQ(writer->dropped(), 0u) << "a frame refused at the end of the run is no loss";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer->waitWritten(started + std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    writer->abandon();
    EXPECT_TRUE(writer->abandoned());
    EXPECT_EQ(writer->unwritten(), 2u);
    EXPECT_EQ(writer->finish(), std::nullopt) << "an abandoned writer is not finished again";
    // Let the left-behind thread end before the writer goes, as the process's exit would.
    release(*state);
    EXPECT_TRUE(writer->waitWritten(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

// Frames that queue while the output is busy go out together in writes of at most kBatchBytes;
// a batch's write that fails part way counts the frames it kept whole and the samples it kept.
TEST(FrameWriter, FramesQueuedWhileTheOutputIsBusyGoOutInOneWrite) {
    constexpr std::size_t kBig = FrameWriter::kBatchBytes * 3 / 16;  // samples: two fill most of a batch, three outgrow it
    struct Row {
        const char* name;
        std::size_t queuedSamples;  // each of the three frames queued behind the first
        std::optional<std::uint64_t> keptOfSecondWrite;
        std::vector<std::size_t> writes;
        std::uint64_t frames, samples;
    };
    const Row rows[] = {
        {"written whole", 4, std::nullopt, {8, 24}, 4, 16},
        {"cut inside its second frame", 4, 12, {8, 24}, 2, 10},
        {"cut at the end of its second frame", 4, 16, {8, 24}, 3, 12},
        {"more than a batch", kBig, std::nullopt, {8, 4 * kBig, 2 * kBig}, 4, 4 + 3 * kBig},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = std::make_shared<HeldOutput::State>();
        state->hold = true;
        if (row.keptOfSecondWrite) {
            state->failWith = WriteError{"disk full", false, *row.keptOfSecondWrite};
            state->failingWrite = 1;
        }
        FrameWriter writer(std::make_unique<HeldOutput>(state), nullptr, {});
        writer.push(frameOf(4, 0));
        waitUntilBlocked(*state);
        for (std::uint8_t i = 1; i <= 3; ++i) writer.push(frameOf(row.queuedSamples, i));
        release(*state);
        writer.finish();
        EXPECT_EQ(state->writes, row.writes);
        EXPECT_EQ(writer.failed(), row.keptOfSecondWrite.has_value());
        EXPECT_EQ(writer.frames(), row.frames);
        EXPECT_EQ(writer.samples(), row.samples);
    }
}

TEST(FrameWriter, CutsTheLastFrameToTheDurationAndTakesNoMore) {
    auto state = std::make_shared<HeldOutput::State>();
    FrameWriter::Options options;
    options.sampleLimit = 1000;
    FrameWriter writer(std::make_unique<HeldOutput>(state), nullptr, options);
    for (int i = 0; i < 4; ++i) writer.push(frameOf(640, 1));
    writer.finish();
    EXPECT_TRUE(writer.limitReached());
    EXPECT_EQ(writer.samples(), 1000u);
    EXPECT_EQ(writer.frames(), 2u);
    EXPECT_EQ(state->bytes.size(), 2000u);
}

// Whether pred holds within a few seconds: the writer thread works at its own pace.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A writer thread that has not yet gone to sleep would find the frames without being woken.
void letTheWriterFallAsleep() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(FrameWriter, BatchedWakeUpsStillWriteEachBatchTheDurationAndTheRest) {
    {
        auto state = std::make_shared<HeldOutput::State>();
        FrameWriter::Options options;
        options.batchSamples = 1000;
        FrameWriter writer(std::make_unique<HeldOutput>(state), nullptr, options);
        letTheWriterFallAsleep();
        writer.push(frameOf(640, 1));
        writer.push(frameOf(640, 2));
        EXPECT_TRUE(eventually([&] { return writer.frames() == 2; })) << "a whole batch wakes the writer";
        writer.push(frameOf(10, 3));
        writer.finish();
        EXPECT_EQ(state->bytes.size(), 2580u) << "finishing writes what was left short of a batch";
    }
    {
        auto state = std::make_shared<HeldOutput::State>();
        FrameWriter::Options options;
        options.batchSamples = 1'000'000;
        options.sampleLimit = 1000;
        FrameWriter writer(std::make_unique<HeldOutput>(state), nullptr, options);
        letTheWriterFallAsleep();
        writer.push(frameOf(640, 1));
        writer.push(frameOf(640, 2));
        EXPECT_TRUE(eventually([&] { return writer.limitReached(); })) << "the frame that reaches the duration wakes the writer";
        EXPECT_EQ(writer.samples(), 1000u);
    }
}

TEST(FrameWriter, AFailedWriteEndsWritingAndKeepsItsReason) {
    auto state = std::make_shared<HeldOutput::State>();
    // The output kept the first 100 bytes of the frame: those samples are in the file.
    state->failWith = WriteError{"disk full", false, 100};
    FrameWriter writer(std::make_unique<HeldOutput>(state), nullptr, {});
    for (int i = 0; i < 3; ++i) writer.push(frameOf(640, 1));
    writer.finish();
    ASSERT_TRUE(writer.failed());
    EXPECT_EQ(writer.failure().message, "disk full");
    EXPECT_EQ(writer.frames(), 0u);
    EXPECT_EQ(writer.samples(), 50u);
}

TEST(LevelMeter, MeasuresPeakAndRmsInDbfs) {
    struct Row {
        const char* name;
        std::vector<std::int16_t> samples;
        double peak, rms;
    };
    const std::vector<Row> rows = {
        {"full-scale square", {-32768, -32768, -32768, -32768}, 0.0, 0.0},
        {"half-scale square", {16384, -16384, 16384, -16384}, -6.0206, -6.0206},
        {"one loud sample in four", {0, 0, 0, -32768}, 0.0, -6.0206},
    };
    for (const auto& row : rows) {
        std::vector<std::uint8_t> bytes;
        for (auto s : row.samples) bytes.push_back(static_cast<std::uint8_t>(s & 0xff)), bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
        const Levels l = LevelMeter::measure(bytes.data(), bytes.size());
        EXPECT_NEAR(l.peakDbfs, row.peak, 1e-3) << row.name;
        EXPECT_NEAR(l.rmsDbfs, row.rms, 1e-3) << row.name;
    }
    const std::vector<std::uint8_t> silence(64, 0);
    EXPECT_TRUE(std::isinf(LevelMeter::measure(silence.data(), silence.size()).peakDbfs));
}

TEST(LevelMeter, TakeReportsOnlyWhatCameSinceTheLastTake) {
    LevelMeter meter;
    EXPECT_EQ(meter.take(), std::nullopt);
    const std::vector<std::uint8_t> loud = {0x00, 0x80}, quiet = {0x00, 0x08};
    meter.add(loud.data(), loud.size());
    meter.add(quiet.data(), quiet.size());
    EXPECT_NEAR(meter.take()->peakDbfs, 0.0, 1e-9);
    meter.add(quiet.data(), quiet.size());
    EXPECT_NEAR(meter.take()->peakDbfs, 20 * std::log10(2048.0 / 32768), 1e-9);
    EXPECT_EQ(meter.take(), std::nullopt);
}

}  // namespace
}  // namespace pellrec
