#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CaptureTimeAnchor.h"
#include "CaptureTimeSmoothing.h"
#include "SpscRing.h"
#include "pell/WakeSignal.h"
#include "av/AVAudioInputNode.h"
#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "pell/Contracts.h"
#include "pell/ThreadSafety.h"

namespace av {

// What stands behind an AVAudioEngine and its input node: the capture device, the ring its
// real-time callback writes, and the capture thread that cuts the ring's audio into tap blocks
// and calls the tap.
//
// Threads: the device thread only calls deliver(). The capture thread runs the tap. Control
// calls (start, stop, tap install and removal) may come from any thread, the capture thread
// included; none of them holds a lock while waiting for the capture thread.
class CaptureEngine final : public CaptureSink, public std::enable_shared_from_this<CaptureEngine> {
public:
    // Opens the device that the platform names; if that fails, the engine keeps the reason.
    CaptureEngine();
    ~CaptureEngine() override;

    AVAudioFormatRef hardwareFormat() const { return hardwareFormat_; }
    std::string deviceDescription() const;
    std::uint64_t droppedFrameCount() const;

    void installTap(AVAudioFrameCount bufferSize, AVAudioFormatRef format, AVAudioNodeTapBlock block);
    void removeTap();

    bool start(kest::NSErrorRef* error);
    bool isRunning() const;
    void stop();

    // CaptureSink
    void deliver(const float* const* channels, std::uint32_t frames) noexcept override;
    void deliverCaptured(const float* const* channels, std::uint32_t frames, std::int64_t capturedAtNs) noexcept override;
    void deviceEnded(const std::string& reason) noexcept override;
    void deviceFailed(const std::string& reason) noexcept override;
    std::uint32_t deliveryFrames() const noexcept override { return blockFrames(); }
    bool waitUntilDrained(std::chrono::milliseconds timeout) noexcept override;
    bool hasRoomFor(std::uint32_t frames) const noexcept override;

private:
    void captureLoop(SpscRing* ring, std::shared_ptr<std::atomic<bool>> stopRequested);
    // The tap block size: the device's own, else whole 10 ms periods nearest the tap's request.
    std::uint32_t blockFrames() const;
    void logEnd(const char* how, const std::string& reason) noexcept;
    void reportOverflow(const SpscRing& ring, std::uint64_t& reportedDrops, bool& inEpisode);
    // Tells the observer that the device ended, once the tap has had its last block.
    void reportEnd() noexcept;
    // When the ring frame that `framesRead` frames of the run precede was captured.
    std::int64_t captureTimeOf(std::uint64_t framesRead, std::size_t available, CaptureTimeSmoothing& smoothing) const noexcept;
    enum class Launch { Started, AlreadyRunning, Failed };
    Launch launch(kest::NSErrorRef* error);
    bool onCaptureThread() const { return std::this_thread::get_id() == captureThreadId_.load(); }

    CaptureDeviceRef device_;
    kest::NSErrorRef openError_;
    AVAudioFormatRef hardwareFormat_;
    // The host's observer as it was when the engine was made: this recording's reports go there.
    const std::shared_ptr<CaptureObserver> observer_;
    RecordingDevice recordingDevice_;

    // Start and stop, one at a time; never held while joining the capture thread.
    mutable pell::Mutex controlMutex_;
    bool running_ PELL_GUARDED_BY(controlMutex_) = false;
    std::thread thread_ PELL_GUARDED_BY(controlMutex_);
    std::shared_ptr<std::atomic<bool>> stopRequested_ PELL_GUARDED_BY(controlMutex_);  // one flag per run
    std::atomic<std::thread::id> captureThreadId_{};
    // What only the capture thread runs (the loop's helpers) checks it in contract-checking builds.
    pell::contracts::ThreadRole captureThread_{"the engine's capture thread"};
    std::atomic<bool> deviceEnded_{false};
    std::atomic<bool> deviceFailed_{false};
    mutable pell::Mutex endMutex_;
    std::string endReason_ PELL_GUARDED_BY(endMutex_);
    // Device thread only while running: the frames the ring has taken this run.
    std::uint64_t framesWritten_ = 0;
    CaptureTimeAnchor anchor_;
    std::unique_ptr<SpscRing> ring_ PELL_GUARDED_BY(controlMutex_);  // made at start, before the device starts
    std::atomic<SpscRing*> activeRing_{nullptr};  // what deliver() writes; null while stopped
    std::uint64_t droppedBefore_ PELL_GUARDED_BY(controlMutex_) = 0;  // drops of earlier runs
    // The capture thread sleeps on blockReady_ until deliver() has filled wakeFrames_ frames (the
    // block it waits for), or a stop or a new tap wants it to look again.
    pell::WakeSignal blockReady_;
    std::atomic<std::uint32_t> wakeFrames_{1};

    // The tap, and whether a call of it is running.
    mutable pell::Mutex tapMutex_;
    std::condition_variable tapIdle_;
    std::shared_ptr<const AVAudioNodeTapBlock> tap_ PELL_GUARDED_BY(tapMutex_);
    AVAudioFrameCount requestedBlockFrames_ PELL_GUARDED_BY(tapMutex_) = 2048;
    bool tapInFlight_ PELL_GUARDED_BY(tapMutex_) = false;

    // Whether the capture thread is between taking a block from the ring and the tap's return.
    pell::Mutex drainMutex_;
    std::condition_variable drained_;
    bool cutting_ PELL_GUARDED_BY(drainMutex_) = false;
    bool drainAbandoned_ PELL_GUARDED_BY(drainMutex_) = true;  // set while stopping or stopped
};

}  // namespace av
