#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "ScriptHandles.h"
#include "av/config/CaptureObserver.h"
#include "pell/Contracts.h"
#include "pell/ThreadSafety.h"
#include "pell/WakeSignal.h"
#include "pell/host/FrameQueue.h"
#include "pell/host/Recording.h"
#include "pell/host/RecordingOptions.h"

namespace pell::host {

class ModuleLibrary;

// One recording's state between the module and platform threads that report and the host's
// thread that takes the reports.
//
// Producers: the module's handles (start and error on the answer or caller's thread, frames on
// the capture thread) and the platform's observer calls for this recording's engine. Frames go
// into a lock-free bounded queue; the other reports into a short list under a mutex that nothing
// holds while calling out. Once closed, producers change nothing.
//
// Consumer: one host thread at a time takes the reports, merged back into the order they were
// made in: each report carries how many frames had been made before it.
class RecordingCore final : public ModuleListener, public av::CaptureObserver, public std::enable_shared_from_this<RecordingCore> {
public:
    RecordingCore(RecordingOptions options, double targetRate, std::shared_ptr<ModuleLibrary> library);

    // ModuleListener
    void started(const ModuleStart& report) noexcept override;
    void frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept override;
    void failed(const ModuleError& report) noexcept override;

    // av::CaptureObserver
    void deviceOpened(const av::RecordingDevice& device) noexcept override;
    void deviceOpenFailed(const std::string& requested, const kest::NSErrorRef& error) noexcept override;
    void deviceStartFailed(const av::RecordingDevice& device, const kest::NSErrorRef& error) noexcept override;
    void deviceChanged(const av::RecordingDevice& device, const std::string& why) noexcept override;
    void captureGap(std::uint64_t deviceFrames, double deviceRate, av::CaptureGapKind kind, const std::string& why) noexcept override;
    void deviceEnded(av::CaptureEndReason reason, const std::string& why) noexcept override;
    void blockCaptured(const av::CapturedBlock& block) noexcept override;

    // The module has been stopped for this recording (or never took it): nothing more comes from
    // it; the end is reported unless it was already. Any thread.
    void close(EndReason reason, const std::string& why);
    // A frame waiting for room in the queue gives up and is not counted: the recording is being
    // stopped. Any thread, before the module is told to stop.
    void releaseWaitingFrame() noexcept { frames_.releaseWaiting(); }
    // Whether the EndReport has been queued / the module is done with the recording.
    bool endQueued() const { return endQueued_.load(std::memory_order_acquire); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Consumer thread.
    // The next report in order; frames false lets the others jump ahead of queued frames.
    // mayStartBatch false takes only what the current batch holds.
    std::optional<Report> take(bool frames, bool mayStartBatch);
    std::optional<Report> next(std::chrono::milliseconds timeout);
    // now + timeout, held at the clock's end: milliseconds::max() ("as long as it takes") would
    // overflow the addition into the past.
    static std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout);
    bool endDelivered() const { return endDelivered_; }
    void discardFrames();
    // A frame the host has handled and let go of: its bytes are freed by the capture thread at
    // its next frame, on the side that allocated them, where the allocator's arena is its own
    // and no lock is shared with the thread that frees.
    void recycle(std::shared_ptr<const void> owner) noexcept;

    RecordingStats stats() const;
    std::optional<StartReport> startReport() const;
    const std::shared_ptr<ModuleLibrary>& library() const { return library_; }

private:
    struct Queued {
        std::uint64_t framesBefore = 0;
        Report report;
    };

    void post(Report report) noexcept;
    void wake() noexcept;
    // Capture thread: whether the frame just queued (or refused) wakes the consumer.
    bool frameWakes(std::size_t samples, bool moreFollow, bool taken) noexcept;
    std::optional<DropReport> freshDrops();
    Cause causeFor(const ModuleError& error) const;
    // How long before its block's first sample a frame's first was captured: the module's frames
    // come out of a rate converter, whose output lags its input (nothing at equal rates).
    std::int64_t conversionLagNs(double deviceRate) const;

    const RecordingOptions options_;
    const double targetRate_;
    const std::shared_ptr<ModuleLibrary> library_;

    std::atomic<bool> closed_{false};
    std::atomic<bool> endQueued_{false};
    pell::WakeSignal ready_;

    // Capture thread only.
    std::uint64_t framesMade_ = 0;
    std::uint64_t samplesMade_ = 0;
    std::optional<av::CapturedBlock> block_;
    std::atomic<std::int64_t> conversionLagNs_{0};  // for the opened device's rate, set before its capture starts
    bool processorBegun_ = false;
    std::uint64_t unwokenSamples_ = 0;  // queued since the consumer was last woken for frames
    std::size_t unwokenFrames_ = 0;
    std::atomic<std::uint64_t> framesOffered_{0};  // written by the capture thread
    std::atomic<bool> sourceCanWait_{false};  // the opened device's, set before its capture starts
    std::atomic<bool> sourceUnpaced_{false};  // likewise

    FrameQueue<Frame> frames_;
    // Frames the consumer has done with, on their way back to the capture thread to be freed.
    FrameQueue<std::shared_ptr<const void>> spent_;
    std::atomic<std::uint64_t> queueDrops_{0};
    std::atomic<std::uint64_t> queueDroppedSamples_{0};
    std::atomic<std::uint64_t> deviceLosses_{0};

    mutable pell::Mutex mutex_;
    std::deque<Queued> reports_ PELL_GUARDED_BY(mutex_);
    std::optional<av::RecordingDevice> device_ PELL_GUARDED_BY(mutex_);
    Cause deviceFailure_ PELL_GUARDED_BY(mutex_);
    std::optional<StartReport> start_ PELL_GUARDED_BY(mutex_);

    // Consumer thread only; taking_ checks that two threads never take at once.
    std::atomic<bool> taking_{false};
    std::size_t batchLeft_ = 0;
    bool endDelivered_ = false;
    std::uint64_t reportedQueueDrops_ = 0;
    std::uint64_t reportedQueueSamples_ = 0;
    std::uint64_t reportedDeviceLosses_ = 0;
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> samplesDelivered_{0};
    std::atomic<std::uint64_t> bytesDelivered_{0};
};

}  // namespace pell::host
