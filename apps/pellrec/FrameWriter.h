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
#include "pell/host/FrameQueue.h"
#include "pell/host/Reports.h"

// The writer thread: takes the frames that the run's main loop hands it and does everything that
// may block with them (the output file, the events file, the level meter), so that a slow disk
// can stall only this thread. Frames that find the queue full are dropped and counted; a producer
// that asks hasRoom first holds them back instead. The frames that are queued when the writer
// looks go to the output in one write (up to kBatchBytes), so that an output that falls behind,
// or an unpaced source, costs a system call a batch rather than one a frame.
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

class FrameWriter {
public:
    // About 40 s of 40 ms frames: room for a disk that stalls for a long moment.
    static constexpr std::size_t kQueueFrames = 1024;
    // The most audio one write takes: 2 s at 16 kHz.
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    struct Options {
        // Write at most this many samples (the last frame is cut), then stop taking more.
        std::optional<std::uint64_t> sampleLimit;
        // Posted when the limit is reached, when a write fails, and when room comes back for a
        // producer that found none (hasRoom).
        std::shared_ptr<Wakeup> wakeup;
        std::size_t queueFrames = kQueueFrames;
        // The writer thread is woken once this many samples wait (and for the frame that reaches
        // the limit) instead of for every frame: for outputs nobody reads as they grow, where
        // waking less often saves the recorder's CPU. 0 wakes it for every frame.
        std::uint64_t batchSamples = 0;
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

    // One producer thread. Never allocates or does I/O. False when the queue was full and the
    // frame was dropped. With waitForRoom (a source that can wait: a file, a pipe) a full queue
    // holds the caller back until the writer has made room, so nothing is dropped; close() ends
    // that wait. A frame offered after close() is not taken and not counted as lost.
    bool push(Frame frame, bool waitForRoom = false) noexcept;
    // The pushing thread only: whether a push now finds room in the queue. When it does not, the
    // writer posts the wakeup once it has made room, so that a producer that holds its frames
    // back meanwhile hears when to go on.
    bool hasRoom() noexcept;

    // Takes no further frames; a push waiting for room returns. Any thread.
    void close() noexcept { queue_.close(); }
    // Waits until the writer thread has written everything queued before close(), or deadline;
    // whether it has. The main thread only.
    bool waitWritten(std::chrono::steady_clock::time_point deadline);
    // Writes what is queued, then finalises the output; once it returns the thread has ended and
    // no further push is taken. Idempotent; an error says why the output could not be finished.
    std::optional<std::string> finish();
    // For a writer that did not finish within the stop's bound (blocked on a pipe nobody reads):
    // leaves its thread behind with the output as it is. What was written stands; the process
    // must exit without destroying the writer.
    void abandon();
    bool abandoned() const { return abandoned_; }
    // Frames queued but never written because the writer was abandoned.
    std::size_t unwritten() const { return queue_.size(); }
    // Removes the output, after finish: for a run that recorded nothing.
    void discardOutput() { output_->discard(); }

    bool limitReached() const { return limitReached_.load(std::memory_order_acquire); }
    // A write failed; the error is readable once this is true.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const WriteError& failure() const { return failure_; }

    std::uint64_t frames() const { return frames_.load(); }
    std::uint64_t samples() const { return samples_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }
    std::uint64_t droppedSamples() const { return droppedSamples_.load(); }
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
    const std::uint64_t batchSamples_;
    const bool measureLevels_;
    const std::function<std::span<const std::uint8_t>(std::span<const std::uint8_t>)> process_;
    std::uint64_t pushedSamples_ = 0;   // capture thread only
    std::uint64_t unwokenSamples_ = 0;  // capture thread only: queued since the writer was last woken
    pell::host::FrameQueue<Frame> queue_;
    LevelMeter meter_;

    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> samples_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> droppedSamples_{0};
    std::uint64_t received_ = 0;  // writer thread only
    // Writer thread only: the batch's bytes and each of its frames' share of them.
    std::vector<std::uint8_t> batch_;
    std::vector<std::size_t> batchFrames_;
    pell::Mutex writtenMutex_;
    std::condition_variable writtenChanged_;
    std::atomic<bool> written_{false};  // the writer thread has ended; set under writtenMutex_
    bool abandoned_ = false;
    std::atomic<bool> limitReached_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> roomWanted_{false};  // set by a producer that found the queue full
    WriteError failure_;  // written by the writer thread before failed_ is set
    bool finished_ = false;
    std::optional<std::string> finishError_;
    std::thread thread_;
};

}  // namespace pellrec
