#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "CaptureTimeAnchor.h"
#include "CaptureTimeSmoothing.h"
#include "SpscRing.h"
#include "pell/WakeSignal.h"
#include "av/AVAudioInputNode.h"
#include "av/config/AudioPlatform.h"
#include "av/backend/CaptureDevice.h"
#include "kit/DeviceThread.h"
#include "pell/Contracts.h"
#include "pell/ThreadSafety.h"

namespace av {

// What stands behind an AVAudioEngine and its input node: the capture device, the ring its
// real-time callback writes, and the capture thread that cuts the ring's audio into tap blocks
// and calls the tap.
//
// A device that fails under a running recording is reopened, when the recording's request or the
// settings allow it (the server's default: always, within RecordingRequest::reconnectLimit, else
// AudioSettings::reconnectLimit; a named device: only when a limit is set). The reconnect thread reopens it with a growing pause between tries, and the
// new device gets a feed of its own: a ring in its own format, which the capture thread converts
// to the format the recording started with, with the exact converter the taps use, and a block
// of it is timed by the device audio its first frame stands for, that converter's delay taken
// off. Nothing is put in the gap; the observer hears of the new device (deviceChanged) and of the
// device time that was not captured (captureGap). Past the limit the recording ends as a failed device does.
//
// Threads: the device thread only calls deliver(). The capture thread runs the tap. The
// reconnect thread, made when a device fails, reopens it. Control calls (start, stop, tap
// install and removal) may come from any thread, the capture thread included; none of them
// holds a lock while waiting for the capture thread. Per block, the capture thread's path from
// the ring to the tap's call neither allocates nor locks (a real-time scope checks it in
// sanitizer builds): the block buffer the tap gave back is cut into again, and the tap is taken
// from a copy of the thread's own, refreshed under the lock only after the tap changed.
class CaptureEngine final : public CaptureSink, public std::enable_shared_from_this<CaptureEngine> {
public:
    // Opens the device that the platform names; if that fails, the engine keeps the reason. The
    // platform's recording request and settings as they are now are this engine's from here on:
    // a reopened device is the one these settings name.
    CaptureEngine();
    ~CaptureEngine() override;

    AVAudioFormatRef hardwareFormat() const { return hardwareFormat_; }
    std::string deviceDescription() const;
    std::uint64_t droppedFrameCount() const;

    void installTap(AVAudioFrameCount bufferSize, AVAudioFormatRef format, AVAudioNodeTapBlock block);
    void removeTap();

    // Nothing once the capture runs (or already ran), else why it could not start: the form
    // every start of the platform returns.
    kest::NSErrorRef start();
    bool isRunning() const;
    void stop();

    // CaptureSink
    void deliver(const float* const* channels, std::uint32_t frames) noexcept override;
    void deliverCaptured(const float* const* channels, std::uint32_t frames, std::int64_t capturedAtNs) noexcept override;
    void deliverInterleaved(const float* samples, std::uint32_t channels, std::uint32_t frames) noexcept override;
    void deliverInterleavedCaptured(const float* samples, std::uint32_t channels, std::uint32_t frames,
                                    std::int64_t capturedAtNs) noexcept override;
    void deviceEnded(const std::string& reason) noexcept override;
    void deviceFailed(const std::string& reason) noexcept override;
    // Tells the observer at once, on the device's thread: nothing changes for the capture.
    void deviceMoved(const std::string& source, CaptureFormat sourceFormat) noexcept override;
    // A block; for a real-time device with relaxed latency, the blocks of about its gathering time.
    std::uint32_t deliveryFrames() const noexcept override;
    bool waitUntilDrained(std::chrono::milliseconds timeout) noexcept override;
    bool hasRoomFor(std::uint32_t frames) const noexcept override;
    bool takesUntilFull() const noexcept override;
    // An unpaced device that can wait is pulled by the capture thread.
    bool pullsOnRequest() const noexcept override;

private:
    CaptureEngine(const RecordingRequest& request, AudioSettings settings);
    struct Feed;
    std::shared_ptr<Feed> makeFeed(const CaptureDevice& device, const AVAudioFormatRef& format);
    void captureLoop(std::shared_ptr<Feed> feed, const std::atomic<bool>& stopRequested);
    // Until every whole block delivered so far has been through the tap (or, lowWaterIsEnough,
    // until the ring of a device that fills it is down to its low mark), or the timeout passes.
    bool waitForTap(std::chrono::milliseconds timeout, bool lowWaterIsEnough) noexcept;
    // Cuts one tap block out of the feed's ring (converted when the feed is in another format),
    // or nothing when the ring holds less than block frames and the device has not ended.
    AVAudioPCMBufferRef cutBlock(Feed& feed, std::uint32_t frames);
    // The feed's block in its own frames: the tap's block, scaled to the feed's rate.
    std::uint32_t feedBlockFrames(const Feed& feed) const;
    void reportGap(Feed& feed);
    // When the last audio of a device that failed ends, in nanoseconds of the steady clock: by the
    // device's own timing, and by the arrival of its last delivery.
    struct LossTime {
        std::int64_t capturedNs = 0;
        std::int64_t arrivedNs = 0;
    };
    // The nanoseconds between the failed device's last audio and the reopened one's first.
    double gapBefore(const Feed& feed) const;
    // What the deliveries share around writing the ring: the feed being written (its capture
    // time noted), or null; then the count of what it kept and the capture thread's wake-up.
    Feed* deliveringFeed(std::uint32_t frames, std::int64_t capturedAtNs) noexcept;
    void delivered(Feed& feed, std::uint32_t frames, std::size_t kept) noexcept;
    std::int64_t arrivalCaptureTime(std::uint32_t frames) const noexcept;
    // A device that delivers in real time and fell behind the clock by more than a block or two
    // lost that audio on its side: reported as a gap.
    void reportShortfall(Feed& feed);
    // On the reconnect thread: stops the failed device and opens the settings' device again
    // until one starts, the limit passes or the engine stops.
    void reconnect(std::string reason, LossTime lostAt, const std::atomic<bool>& stopRequested);
    bool pauseBeforeRetry(std::chrono::milliseconds pause, const std::atomic<bool>& stopRequested);
    std::shared_ptr<CaptureDevice> currentDevice() const;
    enum class Launch { Started, AlreadyRunning, Failed };
    Launch launch(kest::NSErrorRef* error);
    // The tap block size: the device's own, else whole 10 ms periods nearest the tap's request.
    std::uint32_t blockFrames() const;
    // How many blocks a real-time device gathers before the capture thread wakes: one, or with
    // relaxed latency as many as make up about kRelaxedLatencySeconds.
    std::uint32_t wakeBlocks() const;
    // The device's end, the first time: keeps its reason and whether it failed, sets the ended
    // flag, wakes the capture thread to cut the last block, and logs it once.
    void markDeviceEnd(const char* how, const std::string& reason) noexcept;
    void reportOverflow(const Feed& feed, std::uint64_t& reportedDrops, bool& inEpisode);
    // Tells the observer that the recording ended, once the tap has had its last block.
    void reportEnd() noexcept;
    // When the feed's next unread frame was captured, steadied over the run's position.
    std::int64_t captureTimeOf(const Feed& feed, std::int64_t sampleTime, std::size_t available, CaptureTimeSmoothing& smoothing) const noexcept;
    RecordingDevice describe(const CaptureDevice& device) const;
    bool onCaptureThread() const { return thread_.onThread(); }
    // The capture thread's copy of the tap brought up to date, with tapInFlight_ set.
    void refreshTapCopy();
    // Lets go of the capture thread's copy when it is out of date; only while no call is in flight.
    void releaseStaleTapCopy();
    // Hands a cut block to the tap (and the observer), unless the tap was removed meanwhile.
    void callTap(const AVAudioPCMBufferRef& buffer, std::int64_t sampleTime, std::int64_t capturedAtNs, bool moreReady, bool& tapThrew);
    // Counts a block the tap failed on and tells the observer of its lost audio.
    void lostToTheTap(const AVAudioPCMBuffer& block);

    const AudioSettings settings_;  // the platform's when the engine was made
    mutable pell::Mutex deviceMutex_;  // a leaf: held only to read or replace device_
    std::shared_ptr<CaptureDevice> device_ PELL_GUARDED_BY(deviceMutex_);
    kest::NSErrorRef openError_;
    AVAudioFormatRef hardwareFormat_;  // the first device's, kept across reconnects
    std::optional<std::uint32_t> deviceBlockFrames_;
    // How long a failed device may stay away before the recording ends; zero: it ends at once.
    std::chrono::milliseconds reconnectLimit_{0};
    // The host's observer as it was when the engine was made: this recording's reports go there.
    const std::shared_ptr<CaptureObserver> observer_;
    std::string requestedDevice_;  // what the settings named
    const CaptureLatency latency_;  // the settings' when the engine was made

    // Start and stop, one at a time; never held while joining the capture thread.
    mutable pell::Mutex controlMutex_;
    bool running_ PELL_GUARDED_BY(controlMutex_) = false;
    backend::DeviceThread thread_;  // the capture thread, with its run's stop flag
    // What only the capture thread runs (the loop's helpers) checks it in contract-checking builds.
    pell::contracts::ThreadRole captureThread_{"the engine's capture thread"};
    std::atomic<bool> deviceEnded_{false};
    std::atomic<bool> deviceFailed_{false};
    mutable pell::Mutex endMutex_;
    std::string endReason_ PELL_GUARDED_BY(endMutex_);
    std::shared_ptr<Feed> feed_ PELL_GUARDED_BY(controlMutex_);  // the device's; made before it starts
    std::atomic<Feed*> activeFeed_{nullptr};  // what deliver() writes; null while stopped or reconnecting
    std::atomic<std::uint64_t> droppedBefore_{0};  // drops of earlier runs and feeds
    // The feed of a reopened device, for the capture thread to take once the one before is empty;
    // the flag lets the capture thread's block path look without the lock.
    pell::Mutex feedMutex_;
    std::shared_ptr<Feed> nextFeed_ PELL_GUARDED_BY(feedMutex_);
    std::atomic<bool> nextFeedWaiting_{false};
    backend::DeviceThread reconnect_;
    pell::Mutex pauseMutex_;
    std::condition_variable pauseWake_;
    // The capture thread sleeps on blockReady_ until deliver() has filled wakeFrames_ frames (the
    // block it waits for), or a stop or a new tap wants it to look again.
    pell::WakeSignal blockReady_;
    std::atomic<std::uint32_t> wakeFrames_{1};
    // Set by a stop with relaxed latency: the capture thread cuts every whole block gathered so
    // far before the run ends, so a stop loses no more than it does with interactive latency.
    std::atomic<bool> flushing_{false};
    // When a device last delivered, for the shortfall of its deliveries, and when the audio it
    // last delivered ends, for the gap its failure leaves.
    std::atomic<std::int64_t> lastDeliveryNs_{0};
    std::atomic<std::int64_t> capturedUntilNs_{0};

    // The tap. The capture thread keeps a copy of its own and takes tapMutex_ only when
    // tapGeneration_ says the tap changed; a removal bumps the generation, then waits until no call
    // is in flight (tapInFlight_ is set before the generation is read: one of the two sees the other).
    mutable pell::Mutex tapMutex_;
    std::shared_ptr<const AVAudioNodeTapBlock> tap_ PELL_GUARDED_BY(tapMutex_);
    std::atomic<std::uint64_t> tapGeneration_{0};
    // The capture thread's copy, changed only under tapMutex_; read unlocked by a call in flight
    // whose generation matches, which no one changes until the call has ended.
    struct TapCopy {
        std::shared_ptr<const AVAudioNodeTapBlock> tap;
        std::uint64_t generation = ~std::uint64_t{0};
    } tapCopy_;
    std::atomic<bool> tapInFlight_{false};
    pell::WakeSignal tapIdle_;  // posted when a call of the tap has returned
    std::atomic<AVAudioFrameCount> requestedBlockFrames_{2048};

    // Whether the capture thread is between taking a block from the ring and the tap's return: set
    // before the ring is read, so a drain waiter that reads the ring first and then this flag
    // never takes a block in flight for a drained ring.
    std::atomic<bool> cutting_{false};
    std::atomic<bool> drainAbandoned_{true};  // set while stopping or stopped
    pell::WakeSignal drained_;
};

}  // namespace av
