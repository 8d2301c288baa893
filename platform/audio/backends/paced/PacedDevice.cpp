#include "paced/PacedDevice.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>

#include "BackendSupport.h"
#include "pell/ThreadSafety.h"
#include "pell/ThreadName.h"

namespace av {

namespace {

class SteadyPacingClock final : public PacingClock {
public:
    Duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    bool isSteady() const override { return true; }

    bool waitUntil(Duration deadline, const std::atomic<bool>& cancel) override {
        const std::chrono::steady_clock::time_point due(std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
        pell::MutexLock lock(mutex_);
        while (!cancel.load()) {
            if (lock.waitUntil(cv_, due) == std::cv_status::timeout) return !cancel.load();
        }
        return false;
    }

    void wake() override {
        // Taking the lock orders the waker's cancel store before the waiter's next check.
        pell::MutexLock lock(mutex_);
        cv_.notify_all();
    }

private:
    pell::Mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace

std::shared_ptr<PacingClock> PacingClock::steady() { return std::make_shared<SteadyPacingClock>(); }

std::uint32_t PacedDevice::defaultBlockFrames(double sampleRate) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(sampleRate / 100.0)));
}

PacedDevice::PacedDevice(std::string description, CaptureFormat format, std::unique_ptr<PacedSource> source, PacingOptions options)
    : description_(std::move(description)),
      format_(format),
      source_(std::move(source)),
      speed_(options.speed),
      waitForRoom_(options.waitForRoom),
      blockFrames_(options.blockFrames ? options.blockFrames : defaultBlockFrames(format.sampleRate)),
      clock_(options.clock ? std::move(options.clock) : PacingClock::steady()),
      channelPointers_(format.channelCount) {
    makeScratch(blockFrames_);
}

void PacedDevice::makeScratch(std::uint32_t frames) {
    scratch_.assign(std::size_t{frames} * format_.channelCount, 0.0f);
    scratchFrames_ = frames;
    for (std::uint32_t c = 0; c < format_.channelCount; ++c) channelPointers_[c] = scratch_.data() + std::size_t{c} * frames;
}

PacedDevice::~PacedDevice() { stop(); }

kest::NSErrorRef PacedDevice::start(CaptureSink& sink) {
    if (thread_.onThread()) return makeAudioError(AudioErrorCode::AlreadyStarted, description_ + " cannot restart from its own thread");
    pell::MutexLock lock(controlMutex_);
    // A run that is stopping or has reached the end of its source is about to finish: wait for it.
    if (running_.load() && !thread_.stopRequested() && !ended_.load())
        return makeAudioError(AudioErrorCode::AlreadyStarted, description_ + " is already running");
    thread_.join();
    // Until the set-up below is done, a pull (the sink's thread may ask before this returns)
    // finds no sink and touches nothing.
    pullSink_.store(nullptr);
    source_->restart();
    // Unpaced, the device hands over several of the sink's blocks at a time: fewer hand-overs,
    // each one a wake-up on both sides. Into a sink that takes until full a hand-over wakes
    // nobody, and one of its blocks at a time keeps the scratch small.
    untilFull_ = isUnpaced() && sink.takesUntilFull();
    const std::uint32_t unpacedFrames = speed_ > 0 ? 0 : (untilFull_ ? 1 : kUnpacedBlocks) * sink.deliveryFrames();
    deliveryFrames_ = std::max(blockFrames_, unpacedFrames);
    if (deliveryFrames_ > scratchFrames_) {
        try {
            makeScratch(deliveryFrames_);
        } catch (const std::bad_alloc&) {
            deliveryFrames_ = blockFrames_;
        }
    }
    ended_.store(false);
    pullStopped_.store(false);
    if (isUnpaced() && sink.pullsOnRequest()) {
        // The sink asks for the audio on its own thread (pull): nothing runs here meanwhile.
        running_.store(true);
        pullSink_.store(&sink);
        return nullptr;
    }
    running_.store(true);
    if (auto noThread = thread_.start("source", [this, &sink](const std::atomic<bool>& stopping) { run(&sink, stopping); })) {
        running_.store(false);
        return makeAudioError(AudioErrorCode::DeviceStartFailed, description_ + ": " + noThread->localizedDescription());
    }
    return nullptr;
}

void PacedDevice::stop() noexcept {
    thread_.requestStop();
    // Before looking for a pull: a pull that starts after this sees it and delivers nothing.
    pullStopped_.store(true);
    clock_->wake();
    source_->cancel();
    // From inside its own sink call the pacing thread ends after that call; start or the
    // destructor joins it.
    thread_.join();
    for (;;) {
        const std::uint32_t seen = pullEnded_.current();
        if (!pulling_.load()) break;
        pullEnded_.waitPast(seen);
    }
    if (pullSink_.load()) running_.store(false);
}

bool PacedDevice::pull() noexcept {
    CaptureSink* const sink = pullSink_.load();
    if (!sink) return false;
    pulling_.store(true);
    bool delivered = false;
    // After the flag: a stop either sees the pull and waits for it, or is seen here.
    if (!pullStopped_.load() && !ended_.load()) {
        const std::uint32_t chunk = deliveryFrames_;
        for (int i = 0; i < kMostDeliveriesPerPull && !pullStopped_.load() && sink->hasRoomFor(chunk); ++i) {
            const std::uint32_t frames = source_->render(channelPointers_.data(), chunk);
            if (frames > 0) {
                sink->deliver(channelPointers_.data(), frames);
                delivered = true;
            }
            if (frames < chunk) {
                if (!pullStopped_.load()) {
                    ended_.store(true);
                    if (source_->failed()) sink->deviceFailed(source_->endReason());
                    else sink->deviceEnded(source_->endReason());
                }
                running_.store(false);
                break;
            }
        }
    }
    pulling_.store(false);
    pullEnded_.post();
    return delivered;
}

void PacedDevice::run(CaptureSink* sink, const std::atomic<bool>& stopping) noexcept {
    const double framesPerSecond = format_.sampleRate * speed_;
    const PacingClock::Duration startTime = clock_->now();
    std::uint64_t framesDone = 0;
    bool ended = false;
    const std::uint32_t chunk = deliveryFrames_;
    while (!stopping.load()) {
        const std::uint32_t frames = source_->render(channelPointers_.data(), chunk);
        if (speed_ > 0) {
            const auto due = startTime + PacingClock::Duration(static_cast<std::int64_t>(
                                             std::llround(static_cast<double>(framesDone + frames) * 1e9 / framesPerSecond)));
            if (!clock_->waitUntil(due, stopping)) break;
        }
        // A file or a signal can wait: behind a slow consumer it is held back, never dropped.
        while (waitForRoom_ && frames > 0 && !stopping.load() && !sink->hasRoomFor(frames))
            sink->waitUntilDrained(std::chrono::milliseconds(50));
        if (frames > 0 && speed_ == 1 && clock_->isSteady()) {
            // A source paced in real time captures its audio on the schedule it keeps; faster or
            // slower, its audio has no capture time of its own, and its arrival is what counts.
            const auto captured = startTime + PacingClock::Duration(static_cast<std::int64_t>(
                                                  std::llround(static_cast<double>(framesDone) * 1e9 / framesPerSecond)));
            sink->deliverCaptured(channelPointers_.data(), frames, captured.count());
        } else if (frames > 0) {
            sink->deliver(channelPointers_.data(), frames);
        }
        framesDone += frames;
        if (frames < chunk) {
            ended = true;
            break;
        }
        // Into a sink that takes until full, the wait for room above is the only one.
        if (speed_ == 0 && !untilFull_) {
            while (!stopping.load() && !sink->waitUntilDrained(std::chrono::milliseconds(50))) {
            }
        }
    }
    if (ended && speed_ == 0) {
        // The engine has the last blocks before it hears of the end.
        while (!stopping.load() && !sink->waitUntilDrained(std::chrono::milliseconds(50))) {
        }
    }
    if (ended && !stopping.load()) {
        ended_.store(true);
        if (source_->failed()) sink->deviceFailed(source_->endReason());
        else sink->deviceEnded(source_->endReason());
    }
    running_.store(false);
}

}  // namespace av
