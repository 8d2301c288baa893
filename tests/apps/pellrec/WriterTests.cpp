// The app's writer path on its own: the frames it takes from its feed written in batches, the
// duration cut, a failed write's counts, and a writer stuck in its output left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// Frames the test adds, handed to the writer on its next look, as the recording hands its queue.
class QueuedFeed final : public FrameFeed {
public:
    void add(FrameWriter& writer, Frame frame) {
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        writer.wake();
    }
    std::size_t left() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    void deliverReady(const std::function<void(const Frame&)>& take, bool frames) override {
        if (!frames) return;
        std::deque<Frame> ready;
        {
            std::lock_guard lock(mutex_);
            ready.swap(frames_);
        }
        for (const Frame& frame : ready) take(frame);
    }

private:
    std::mutex mutex_;
    std::deque<Frame> frames_;
};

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

// The writer's own: its output, and the feed it takes from.
struct Writing {
    explicit Writing(FrameWriter::Options options = {}, bool hold = false) {
        state->hold = hold;
        writer = std::make_unique<FrameWriter>(std::make_unique<HeldOutput>(state), nullptr, std::move(options));
        writer->start(feed);
    }
    void add(Frame frame) { feed.add(*writer, std::move(frame)); }

    std::shared_ptr<HeldOutput::State> state = std::make_shared<HeldOutput::State>();
    QueuedFeed feed;
    std::unique_ptr<FrameWriter> writer;
};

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
        Writing w({}, true);
        if (row.keptOfSecondWrite) {
            w.state->failWith = WriteError{"disk full", false, *row.keptOfSecondWrite};
            w.state->failingWrite = 1;
        }
        w.add(frameOf(4, 0));
        waitUntilBlocked(*w.state);
        for (std::uint8_t i = 1; i <= 3; ++i) w.add(frameOf(row.queuedSamples, i));
        release(*w.state);
        EXPECT_EQ(w.writer->finish(), std::nullopt);
        EXPECT_EQ(w.state->writes, row.writes);
        EXPECT_EQ(w.writer->failed(), row.keptOfSecondWrite.has_value());
        EXPECT_EQ(w.writer->frames(), row.frames);
        EXPECT_EQ(w.writer->samples(), row.samples);
        for (std::size_t f = 0; f < 4 && !row.keptOfSecondWrite; ++f)
            EXPECT_EQ(w.state->bytes[f == 0 ? 0 : 8 + (f - 1) * 2 * row.queuedSamples], f) << "frame " << f << " out of order";
    }
}

// A writer stuck in its output (a pipe nobody reads) does not end at close: it is left behind
// with the frames it had taken, and what its feed holds stays there until it looks again.
TEST(FrameWriter, AWriterStuckInItsOutputIsAbandonedWithWhatItTook) {
    Writing w({}, true);
    w.add(frameOf(4, 0));
    waitUntilBlocked(*w.state);
    w.add(frameOf(4, 1));
    w.writer->close();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.writer->waitWritten(started + std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    w.writer->abandon();
    EXPECT_TRUE(w.writer->abandoned());
    EXPECT_EQ(w.writer->unwritten(), 1u) << "the frame in the stuck write";
    EXPECT_EQ(w.feed.left(), 1u) << "the frame it had not taken";
    EXPECT_EQ(w.writer->finish(), std::nullopt) << "an abandoned writer is not finished again";
    // Let the left-behind thread end before the writer goes, as the process's exit would.
    release(*w.state);
    EXPECT_TRUE(w.writer->waitWritten(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(w.writer->frames(), 2u) << "the frame ready at its look after the close is its last";
}

TEST(FrameWriter, CutsTheLastFrameToTheDurationAndTakesNoMore) {
    FrameWriter::Options options;
    options.sampleLimit = 1000;
    Writing w(std::move(options));
    for (int i = 0; i < 4; ++i) w.add(frameOf(640, 1));
    EXPECT_TRUE(eventually([&] { return w.writer->limitReached(); }));
    w.add(frameOf(640, 1));
    w.writer->finish();
    EXPECT_EQ(w.writer->samples(), 1000u);
    EXPECT_EQ(w.writer->frames(), 2u);
    EXPECT_EQ(w.state->bytes.size(), 2000u);
    EXPECT_EQ(w.feed.left(), 0u) << "frames past the duration are taken and released";
}

TEST(FrameWriter, AFailedWriteEndsWritingAndKeepsItsReason) {
    Writing w;
    // The output kept the first 100 bytes of the frame: those samples are in the file.
    w.state->failWith = WriteError{"disk full", false, 100};
    for (int i = 0; i < 3; ++i) w.add(frameOf(640, 1));
    w.writer->finish();
    ASSERT_TRUE(w.writer->failed());
    EXPECT_EQ(w.writer->failure().message, "disk full");
    EXPECT_EQ(w.writer->frames(), 0u);
    EXPECT_EQ(w.writer->samples(), 50u);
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
