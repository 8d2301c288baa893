#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "AudioOutput.h"
#include "EventLog.h"
#include "LevelMeter.h"
#include "Wakeup.h"
#include "kest/Collections.h"
#include "pell/ThreadSafety.h"
#include "pell/WakeSignal.h"
#include "pell/host/Reports.h"

// The writer thread: takes the recording's frames straight from the host library's queue and
// does everything that may block with them (the output file, the events file, the level meter),
// so that a slow disk can stall only this thread; the recording's other reports are taken on the
// same thread, in their order among the frames (Recording). The frames that are ready when the
// writer looks go to the output in one write (up to kBatchBytes), so that an output that falls
// behind, or an unpaced source, costs a system call a batch rather than one a frame.
namespace pellrec {

struct Frame {
    Frame() = default;
    // The bytes pcm holds, arrived time seconds after the start report.
    Frame(std::shared_ptr<const kest::ByteArray> pcm, double time);
    // One of the host library's frames, with its times from the start report.
    Frame(const pell::host::Frame& frame, double time, std::optional<double> captured);

    std::shared_ptr<const void> owner;  // keeps bytes alive
    std::span<const std::uint8_t> bytes;
    double time = 0;  // seconds from the start report to its arrival
    // The library's position: samples at the output rate before this frame since the start,
    // frames lost on the way included.
    std::uint64_t position = 0;
    // Seconds from the start report to its first sample's capture; none when the platform gave no timing.
    std::optional<double> captured;
};

// Where the writer takes its frames from. Called on the writer thread only.
class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    // Passes each frame that is ready now to take, in order, and handles whatever else came
    // with them; frames false leaves the frames where they are and handles only the rest.
    virtual void deliverReady(const std::function<void(const Frame&)>& take, bool frames) = 0;
};

class FrameWriter {
public:
    // The most audio one write takes: 2 s at 16 kHz.
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    struct Options {
        // Write at most this many samples (the last frame is cut), then stop taking more.
        std::optional<std::uint64_t> sampleLimit;
        // Posted when the limit is reached and when a write fails.
        std::shared_ptr<Wakeup> wakeup;
        // Feed meter(); only a terminal shows it.
        bool measureLevels = false;
        // Run on the writer thread on each frame's bytes before they are written; returns what
        // to write instead (the voice stage). None writes the frames as they came.
        std::function<std::span<const std::uint8_t>(std::span<const std::uint8_t>)> process = nullptr;
    };

    FrameWriter(std::unique_ptr<AudioOutput> output, EventLog* events, Options options);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Starts the writer thread on feed, which must outlive the thread (finish, or the process's
    // exit after abandon). Once, from the main thread; a writer never started only finishes the output.
    void start(FrameFeed& feed);
    // Any thread, the capture thread included (the host library's wake): the feed has something
    // new. Never blocks, allocates or takes a lock.
    void wake() noexcept { ready_.post(); }
    // Any thread: the writer takes the frames that are ready when it next looks, then no more,
    // and its thread ends; what the feed holds after that is for the main thread to take.
    void close() noexcept {
        closing_.store(true, std::memory_order_release);
        ready_.post();
    }
    // Waits until the writer thread has written everything it took before close(), or
    // deadline; whether it has. Once true, the writer thread no longer touches the feed. The main
    // thread only.
    bool waitWritten(std::chrono::steady_clock::time_point deadline);
    // Closes, waits for the thread, then finalises the output; once it returns the thread has
    // ended. Idempotent; an error says why the output could not be finished.
    std::optional<std::string> finish();
    // For a writer that did not finish within the stop's bound (blocked on a pipe nobody reads):
    // leaves its thread behind with the output as it is. What was written stands; the process
    // must exit without destroying the writer or its feed.
    void abandon();
    bool abandoned() const { return abandoned_; }
    // Frames the writer took that were not yet in the output when it was abandoned.
    std::size_t unwritten() const { return batched_.load(std::memory_order_acquire); }
    // Removes the output, after finish: for a run that recorded nothing.
    void discardOutput() { output_->discard(); }

    bool limitReached() const { return limitReached_.load(std::memory_order_acquire); }
    // A write failed; the error is readable once this is true.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const WriteError& failure() const { return failure_; }

    std::uint64_t frames() const { return frames_.load(); }
    std::uint64_t samples() const { return samples_.load(); }
    std::uint64_t bytesWritten() const { return output_->bytesWritten(); }
    std::string where() const { return output_->where(); }
    int outputRate() const { return output_->sampleRate(); }
    LevelMeter& meter() { return meter_; }

private:
    void run();
    // Adds the frame's bytes to the batch; false once the run is ending (the limit is in the
    // batch, or a write failed) and frames are only released.
    bool gather(const Frame& frame);
    // Writes the batch; a write that fails part way keeps, and counts, the frames before it.
    void flush();

    std::unique_ptr<AudioOutput> output_;
    EventLog* events_;
    const std::optional<std::uint64_t> sampleLimit_;
    const std::shared_ptr<Wakeup> wakeup_;
    const bool measureLevels_;
    const std::function<std::span<const std::uint8_t>(std::span<const std::uint8_t>)> process_;
    FrameFeed* feed_ = nullptr;
    pell::WakeSignal ready_;  // posted by wake and close
    std::atomic<bool> closing_{false};
    LevelMeter meter_;

    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> samples_{0};
    std::uint64_t received_ = 0;  // writer thread only
    // Writer thread only: the batch's bytes and each of its frames' share of them.
    std::vector<std::uint8_t> batch_;
    std::vector<std::size_t> batchFrames_;
    std::atomic<std::size_t> batched_{0};  // batchFrames_'s size, for unwritten()
    pell::Mutex writtenMutex_;
    std::condition_variable writtenChanged_;
    std::atomic<bool> written_{false};  // the writer thread has ended; set under writtenMutex_
    bool abandoned_ = false;
    std::atomic<bool> limitReached_{false};
    std::atomic<bool> failed_{false};
    WriteError failure_;  // written by the writer thread before failed_ is set
    bool finished_ = false;
    std::optional<std::string> finishError_;
    std::thread thread_;
};

}  // namespace pellrec
