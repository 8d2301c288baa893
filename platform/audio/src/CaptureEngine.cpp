#include "CaptureEngine.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "CaptureCounters.h"
#include "av/AudioPlatformErrors.h"
#include "kest/Foundation.h"
#include "pell/Contracts.h"

namespace av {

namespace {
// The ring holds this much audio, so a tap that stalls for a moment loses nothing.
constexpr double kRingSeconds = 2.0;

kest::NSErrorRef engineError(AudioErrorCode code, std::string text) { return makeAudioError(code, std::move(text)); }

std::int64_t steadyNowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t framesToNs(double frames, double rate) noexcept { return rate > 0 ? static_cast<std::int64_t>(frames * 1e9 / rate) : 0; }

}  // namespace

std::uint32_t tapBlockFrames(double sampleRate, std::uint32_t requestedFrames) {
    const std::uint32_t requested = requestedFrames ? requestedFrames : 1;
    constexpr double kWholeRateLimit = 4294967296.0;
    if (!(sampleRate >= 1.0) || sampleRate >= kWholeRateLimit || sampleRate != std::floor(sampleRate)) return requested;
    // The shortest run of whole 10 ms periods that is whole frames: 480 frames at 48 kHz, 441 at
    // 44.1, 22.05 and 11.025 kHz. Where it is longer than 100 ms (44 056 Hz: 11 014 frames,
    // 47 999 Hz: 479 990) the request stands: the tap keeps blocks of any length exact.
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    const std::uint64_t run = rate / std::gcd(rate, std::uint64_t{100});
    if (10 * run > rate) return requested;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (requested + run / 2) / run) * run);
}

CaptureEngine::CaptureEngine() : observer_(AudioPlatform::shared().captureObserver()) {
    recordingDevice_.requested = AudioPlatform::shared().settings().device;
    auto opened = AudioPlatform::shared().openCaptureDevice();
    if (auto* device = std::get_if<CaptureDeviceRef>(&opened); device && *device) {
        device_ = std::move(*device);
        const CaptureFormat format = device_->format();
        hardwareFormat_ = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, format.sampleRate,
                                                              format.channelCount, false);
        if (!hardwareFormat_)
            openError_ = engineError(AudioErrorCode::EngineUnusableFormat, device_->description() + " reports an unusable format (" +
                                            std::to_string(format.sampleRate) + " Hz, " +
                                            std::to_string(format.channelCount) + " channels)");
    } else {
        auto* error = std::get_if<kest::NSErrorRef>(&opened);
        openError_ = error && *error ? *error : engineError(AudioErrorCode::EngineNoDevice, "no capture device");
    }
    if (!observer_) return;
    if (openError_) {
        observer_->deviceOpenFailed(recordingDevice_.requested, openError_);
        return;
    }
    const CaptureFormat format = device_->format();
    recordingDevice_.description = device_->description();
    recordingDevice_.sampleRate = format.sampleRate;
    recordingDevice_.channelCount = format.channelCount;
    recordingDevice_.fallback = device_->isFallback();
    observer_->deviceOpened(recordingDevice_);
}

CaptureEngine::~CaptureEngine() {
    stop();
    pell::MutexLock lock(controlMutex_);
    if (thread_.joinable()) {
        // The last reference can be dropped by the capture thread itself, after a stop from the tap.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

std::string CaptureEngine::deviceDescription() const {
    return device_ ? device_->description() : std::string("no device");
}

std::uint64_t CaptureEngine::droppedFrameCount() const {
    pell::MutexLock lock(controlMutex_);
    return droppedBefore_ + (ring_ ? ring_->droppedFrames() : 0);
}

void CaptureEngine::installTap(AVAudioFrameCount bufferSize, AVAudioFormatRef, AVAudioNodeTapBlock block) {
    auto tap = block ? std::make_shared<const AVAudioNodeTapBlock>(std::move(block)) : nullptr;
    {
        pell::MutexLock lock(tapMutex_);
        tap_ = std::move(tap);
        requestedBlockFrames_ = bufferSize;
    }
    // The block size may have changed: the capture thread looks again.
    blockReady_.post();
}

void CaptureEngine::removeTap() {
    std::shared_ptr<const AVAudioNodeTapBlock> released;
    {
        pell::MutexLock lock(tapMutex_);
        released = std::move(tap_);
        // From inside the tap, waiting would wait for ourselves: the running call just ends.
        if (!onCaptureThread()) {
            lock.wait(tapIdle_, [this] {
                tapMutex_.assertHeld();
                return !tapInFlight_;
            });
        }
    }
}

bool CaptureEngine::start(kest::NSErrorRef* error) {
    kest::NSErrorRef failure;
    const Launch launched = launch(&failure);
    // Told unlocked: an observer may take locks of its own.
    if (observer_ && launched == Launch::Started) observer_->deviceStarted(recordingDevice_);
    if (launched != Launch::Failed) return true;
    if (observer_ && device_ && hardwareFormat_) observer_->deviceStartFailed(recordingDevice_, failure);
    if (error) *error = std::move(failure);
    return false;
}

CaptureEngine::Launch CaptureEngine::launch(kest::NSErrorRef* error) {
    auto fail = [&](kest::NSErrorRef e) {
        if (error) *error = std::move(e);
        return Launch::Failed;
    };
    if (!device_ || !hardwareFormat_) return fail(openError_);

    std::thread previous;
    std::shared_ptr<std::atomic<bool>> stopFlag;
    {
        pell::MutexLock lock(controlMutex_);
        if (running_) return Launch::AlreadyRunning;
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                return fail(engineError(AudioErrorCode::EngineRestartFromTap, "the engine cannot restart from inside its own tap"));
            previous = std::move(thread_);
        }
    }
    if (previous.joinable()) previous.join();  // a run stopped from its tap; it ends on its own

    std::thread failed;
    pell::MutexLock lock(controlMutex_);
    if (running_) return Launch::AlreadyRunning;
    if (ring_) droppedBefore_ += ring_->droppedFrames();
    const auto rate = hardwareFormat_->sampleRate();
    // Room for what an unpaced device hands over after a drain (eight blocks) and the block left.
    const auto ringFrames = static_cast<std::size_t>(std::max({kRingSeconds * rate, 16384.0, 10.0 * blockFrames()}));
    ring_ = std::make_unique<SpscRing>(ringFrames, hardwareFormat_->channelCount());
    framesWritten_ = 0;
    anchor_.reset();
    activeRing_.store(ring_.get());
    deviceEnded_.store(false);
    deviceFailed_.store(false);
    {
        pell::MutexLock drainLock(drainMutex_);
        drainAbandoned_ = false;
        cutting_ = false;
    }
    stopFlag = std::make_shared<std::atomic<bool>>(false);
    stopRequested_ = stopFlag;
    auto started = AudioPlatform::shared().startThread(
        "capture", [self = shared_from_this(), ring = ring_.get(), stopFlag] { self->captureLoop(ring, stopFlag); });
    if (auto* noThread = std::get_if<kest::NSErrorRef>(&started)) {
        activeRing_.store(nullptr);
        return fail(*noThread);
    }
    thread_ = std::move(std::get<std::thread>(started));

    if (auto startError = device_->start(*this)) {
        activeRing_.store(nullptr);
        stopFlag->store(true);
        blockReady_.post();
        {
            pell::MutexLock drainLock(drainMutex_);
            drainAbandoned_ = true;
        }
        failed = std::move(thread_);
        lock.unlock();
        // Unlocked: a block the device delivered before failing may be in a tap that calls stop.
        failed.join();
        return fail(startError);
    }
    running_ = true;
    return Launch::Started;
}

bool CaptureEngine::isRunning() const {
    pell::MutexLock lock(controlMutex_);
    return running_ && !deviceEnded_.load() && device_ && device_->isRunning();
}

void CaptureEngine::stop() {
    std::thread toJoin;
    {
        pell::MutexLock lock(controlMutex_);
        if (!running_) return;
        running_ = false;
        stopRequested_->store(true);
        // First: an unpaced device that the abandoned drain lets go races ahead until its stop
        // returns, and what it delivers now is no one's audio, not frames the ring dropped.
        activeRing_.store(nullptr);
        {
            pell::MutexLock drainLock(drainMutex_);
            drainAbandoned_ = true;
        }
        drained_.notify_all();
        blockReady_.post();
        if (!onCaptureThread()) toJoin = std::move(thread_);
    }
    device_->stop();
    if (toJoin.joinable()) toJoin.join();
}

void CaptureEngine::deliver(const float* const* channels, std::uint32_t frames) noexcept {
    // Without the device's own timing: the frames arrive as the last of them is captured.
    deliverCaptured(channels, frames, steadyNowNs() - framesToNs(frames, hardwareFormat_->sampleRate()));
}

void CaptureEngine::deliverCaptured(const float* const* channels, std::uint32_t frames, std::int64_t capturedAtNs) noexcept {
    const pell::contracts::DeviceCallbackScope realTime;
    SpscRing* ring = activeRing_.load(std::memory_order_acquire);
    if (!ring) return;
    anchor_.note(framesWritten_, capturedAtNs);
    const std::size_t kept = ring->write(channels, frames);
    framesWritten_ += kept;
    if (kept < frames) counters::addDroppedFrames(frames - kept);
    // A read-modify-write, paired with the capture thread's exchange: either that thread sees these
    // frames, or this sees the block size it is about to wait for.
    const std::uint32_t wakeFrames = wakeFrames_.fetch_add(0, std::memory_order_acq_rel);
    // A futex wake at most, and only once a whole block is there: one wake-up a block.
    if (ring->available() >= wakeFrames) blockReady_.post();
}

void CaptureEngine::deviceEnded(const std::string& reason) noexcept { logEnd("ended", reason); }
void CaptureEngine::deviceFailed(const std::string& reason) noexcept { logEnd("failed", reason); }

void CaptureEngine::logEnd(const char* how, const std::string& reason) noexcept {
    if (!deviceEnded_.load()) {
        try {
            pell::MutexLock lock(endMutex_);
            endReason_ = reason;
        } catch (...) {
        }
        deviceFailed_.store(std::string_view(how) == "failed");
    }
    const bool first = !deviceEnded_.exchange(true);
    // After the flag: the capture thread it wakes sees the end and cuts the last, shorter block.
    blockReady_.post();
    if (first) {
        try {
            kest::NSLog("capture device %@: %@ (%@)", {std::string(how), deviceDescription(), reason});
        } catch (...) {
        }
    }
}

bool CaptureEngine::waitUntilDrained(std::chrono::milliseconds timeout) noexcept {
    pell::MutexLock lock(drainMutex_);
    SpscRing* ring = activeRing_.load();
    return lock.waitFor(drained_, timeout, [&] {
        drainMutex_.assertHeld();
        if (drainAbandoned_) return true;
        if (cutting_) return false;
        if (!ring) return true;
        // Once the device has ended, its last frames make a block of their own.
        const bool ended = deviceEnded_.load();
        const std::size_t left = ring->available();
        return ended ? left == 0 : left < blockFrames();
    });
}

bool CaptureEngine::hasRoomFor(std::uint32_t frames) const noexcept {
    const SpscRing* ring = activeRing_.load(std::memory_order_acquire);
    return !ring || ring->capacityFrames() - ring->available() >= frames;
}

std::uint32_t CaptureEngine::blockFrames() const {
    AVAudioFrameCount requested;
    {
        pell::MutexLock lock(tapMutex_);
        requested = requestedBlockFrames_;
    }
    return device_->blockFrames().value_or(tapBlockFrames(hardwareFormat_->sampleRate(), requested));
}

void CaptureEngine::reportOverflow(const SpscRing& ring, std::uint64_t& reportedDrops, bool& inEpisode) {
    captureThread_.assertCurrent();
    const std::uint64_t drops = ring.droppedFrames();
    if (drops > reportedDrops) {
        if (!inEpisode)
            kest::NSLog("capture ring overflowed: the tap is too slow, frames are being dropped (%@ so far)",
                        {static_cast<long long>(drops)});
        // What was lost since the last look, so that the reports add up to the total.
        if (observer_)
            observer_->captureGap(drops - reportedDrops, hardwareFormat_->sampleRate(),
                                  "the capture ring was full: the recording fell behind the device");
        inEpisode = true;
        reportedDrops = drops;
    } else {
        inEpisode = false;
    }
}

void CaptureEngine::reportEnd() noexcept {
    if (!observer_) return;
    std::string why;
    try {
        pell::MutexLock lock(endMutex_);
        why = endReason_;
    } catch (...) {
    }
    observer_->deviceEnded(deviceFailed_.load() ? CaptureEndReason::failed : CaptureEndReason::finished, why);
}

std::int64_t CaptureEngine::captureTimeOf(std::uint64_t framesRead, std::size_t available, CaptureTimeSmoothing& smoothing) const noexcept {
    const double rate = hardwareFormat_->sampleRate();
    const auto note = anchor_.latest();
    // No delivery noted yet (or one being noted): the frames in the ring arrived by now.
    const std::int64_t raw = note ? note->capturedAtNs + framesToNs(static_cast<double>(framesRead) - static_cast<double>(note->framesBefore), rate)
                                  : steadyNowNs() - framesToNs(static_cast<double>(available), rate);
    return smoothing.steady(raw, framesRead, rate);
}

void CaptureEngine::captureLoop(SpscRing* ring, std::shared_ptr<std::atomic<bool>> stopRequested) {
    captureThreadId_.store(std::this_thread::get_id());
    captureThread_.bindToCurrentThread();
    const auto format = hardwareFormat_;
    std::int64_t sampleTime = 0;
    std::uint64_t reportedDrops = 0;
    bool inOverflow = false;
    bool tapThrew = false;
    bool endReported = false;
    CaptureTimeSmoothing smoothing;

    while (!stopRequested->load()) {
        std::uint32_t block = blockFrames();
        wakeFrames_.exchange(block, std::memory_order_acq_rel);
        reportOverflow(*ring, reportedDrops, inOverflow);
        const std::uint32_t seen = blockReady_.current();
        // Read before the ring: a device that has ended has put all its frames in by then.
        const bool ended = deviceEnded_.load();
        const std::size_t available = ring->available();
        if (available < block) {
            // What a device that ended left is the recording's last, shorter block.
            if (!ended || available == 0) {
                if (ended && !endReported && !stopRequested->load()) {
                    endReported = true;
                    reportEnd();
                }
                // Asleep until deliver() has a whole block, or stop, a new tap or the device's end posts.
                if (!stopRequested->load()) blockReady_.waitPast(seen);
                continue;
            }
            block = static_cast<std::uint32_t>(available);
        }
        {
            pell::MutexLock lock(drainMutex_);
            cutting_ = true;
        }
        auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, block);
        if (buffer) {
            ring->read(buffer->floatChannelData(), block);
            buffer->setFrameLength(block);
            std::shared_ptr<const AVAudioNodeTapBlock> tap;
            {
                pell::MutexLock lock(tapMutex_);
                tap = tap_;
                tapInFlight_ = tap != nullptr;
            }
            if (tap && observer_)
                observer_->blockCaptured({sampleTime, block, format->sampleRate(),
                                          captureTimeOf(static_cast<std::uint64_t>(sampleTime), available, smoothing)});
            if (tap) {
                try {
                    (*tap)(buffer, AVAudioTime{sampleTime, format->sampleRate()});
                } catch (const std::exception& e) {
                    // The tap is the host's code: a throw loses its block, not the process.
                    if (!tapThrew) kest::NSLog("capture tap failed and its block was dropped: %@", {std::string(e.what())});
                    tapThrew = true;
                    counters::addFailedTapFrames(block);
                } catch (...) {
                    if (!tapThrew) kest::NSLog("capture tap failed and its block was dropped");
                    tapThrew = true;
                    counters::addFailedTapFrames(block);
                }
                tap.reset();
                pell::MutexLock lock(tapMutex_);
                tapInFlight_ = false;
            }
            tapIdle_.notify_all();
            sampleTime += block;
        }
        {
            pell::MutexLock lock(drainMutex_);
            cutting_ = false;
        }
        // Only once drained: a device waiting for the drain wakes once, not once a block.
        if (ring->available() < block) drained_.notify_all();
    }
    // Losses of the run's last moments, before a stop returns.
    reportOverflow(*ring, reportedDrops, inOverflow);
    captureThread_.unbind();
    captureThreadId_.store(std::thread::id{});
}

}  // namespace av
