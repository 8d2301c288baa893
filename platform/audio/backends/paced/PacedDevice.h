#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "av/backend/CaptureDevice.h"
#include "kit/DeviceThread.h"
#include "paced/PacingClock.h"
#include "pell/ThreadSafety.h"
#include "pell/WakeSignal.h"

namespace av {

// What a paced device reads its frames from: a generator or a file. Every call except restart
// and cancel comes from the pacing thread (or, pulled, the sink's), one at a time.
class PacedSource {
public:
    virtual ~PacedSource() = default;
    // Writes up to frames frames into each channel array and returns how many it wrote; fewer
    // than asked means the source has ended, and endReason says why. Never allocates.
    virtual std::uint32_t render(float* const* channels, std::uint32_t frames) noexcept = 0;
    virtual std::string endReason() const = 0;
    // Whether the end was a fault (a read or decode error), not the source's natural end.
    virtual bool failed() const { return false; }
    // Ends a render that is waiting for its source (a FIFO whose writer went quiet) as soon as
    // it can; the render then returns short. Called by stop() on any thread.
    virtual void cancel() noexcept {}
    // Back to the beginning, so that a device started again plays from the start. Called by
    // start() on the caller's thread while the pacing thread is not running.
    virtual void restart() noexcept = 0;
};

struct PacingOptions {
    // 1 is real time, 2 twice as fast. 0 is unpaced: the device hands over kUnpacedBlocks of the
    // sink's blocks at a time, the next as soon as the sink has drained the last
    // (CaptureSink::waitUntilDrained), so nothing is dropped and nobody waits on a clock. A sink
    // that takesUntilFull gets the next at once while it has room for it, and is waited for only
    // once it has none.
    double speed = 1.0;
    // Frames per delivery; 0 for 10 ms of the source's rate.
    std::uint32_t blockFrames = 0;
    // Nothing for the steady clock.
    std::shared_ptr<PacingClock> clock;
    // Whether a paced device waits for room in a sink that falls behind (CaptureSink::hasRoomFor)
    // rather than lose audio; false to behave as a live device, which cannot wait.
    bool waitForRoom = true;
};

// A capture device whose "device thread" is a thread of its own that renders a block from the
// source, waits until the block's last frame is due (block k is due (k+1) blocks after start,
// divided by the speed; deadlines are absolute, so a late block is followed at once by the next
// and the pace never drifts) and delivers it. When the source ends it calls deviceEnded from
// that thread, or deviceFailed when the source failed (the engine logs either). Unpaced, on a
// sink that pullsOnRequest, it has no thread: the sink's thread renders and delivers in pull(),
// and hears of the end from there.
class PacedDevice final : public CaptureDevice {
public:
    PacedDevice(std::string description, CaptureFormat format, std::unique_ptr<PacedSource> source, PacingOptions options);
    ~PacedDevice() override;

    std::string description() const override { return description_; }
    CaptureFormat format() const override { return format_; }
    // False once the source has ended (or the device is stopped).
    bool isRunning() const override {
        return running_.load() && !thread_.stopRequested() && !pullStopped_.load() && !ended_.load();
    }
    bool canWait() const override { return waitForRoom_; }
    bool isUnpaced() const override { return speed_ == 0 && waitForRoom_; }
    // Unpaced, the device can be pulled: started on a sink that pullsOnRequest it starts no thread.
    bool deliversOnRequest() const override { return isUnpaced(); }
    bool pull() noexcept override;

    // Fails only when the device is already running.
    kest::NSErrorRef start(CaptureSink& sink) override;
    // Wakes the pacing thread and joins it. Called from inside a sink call (on the pacing thread)
    // it only asks the thread to end after that call; the next start or the destructor joins it.
    void stop() noexcept override;

    static std::uint32_t defaultBlockFrames(double sampleRate);
    // Unpaced, the sink's blocks handed over at once (see CaptureSink::waitUntilDrained).
    static constexpr std::uint32_t kUnpacedBlocks = 8;
    // The most deliveries one pull makes: a sink that stopped taking (and so always has room)
    // gets its thread back soon.
    static constexpr int kMostDeliveriesPerPull = 16;

private:
    void run(CaptureSink* sink, const std::atomic<bool>& stopping) noexcept;
    void makeScratch(std::uint32_t frames);

    const std::string description_;
    const CaptureFormat format_;
    const std::unique_ptr<PacedSource> source_;
    const double speed_;
    const bool waitForRoom_;
    const std::uint32_t blockFrames_;
    const std::shared_ptr<PacingClock> clock_;

    std::vector<float> scratch_;         // scratchFrames_ x channels, made at construction or start
    std::vector<float*> channelPointers_;
    std::uint32_t scratchFrames_ = 0;
    std::uint32_t deliveryFrames_ = 0;   // frames a delivery; set by start before the thread runs
    bool untilFull_ = false;             // unpaced into a sink that takesUntilFull; set by start
    // Pulled by the sink (pullsOnRequest): no pacing thread. Set by start once the rest is set
    // up, read by pull on the sink's thread, which may ask while start runs.
    std::atomic<CaptureSink*> pullSink_{nullptr};
    std::atomic<bool> pullStopped_{false};
    std::atomic<bool> pulling_{false};   // a pull is in progress on the sink's thread
    pell::WakeSignal pullEnded_;         // posted as a pull returns, for a stop that waits for it

    pell::Mutex controlMutex_;            // start and stop from outside the pacing thread
    backend::DeviceThread thread_;
    std::atomic<bool> running_{false};   // from start until the pacing thread has finished
    std::atomic<bool> ended_{false};     // the source ran out; the pacing thread is finishing
};

}  // namespace av
