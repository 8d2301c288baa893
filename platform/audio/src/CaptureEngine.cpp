#include "CaptureEngine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <utility>

#include "CaptureCounters.h"
#include "av/AVAudioConverter.h"
#include "av/ConversionTimeline.h"
#include "av/AudioPlatformErrors.h"
#include "kest/Foundation.h"
#include "pell/Contracts.h"

namespace av {

namespace {
// The ring holds this much audio, so a tap that stalls for a moment loses nothing.
constexpr double kRingSeconds = 2.0;
}  // namespace

namespace {
std::int64_t nowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t framesToNs(double frames, double rate) noexcept { return rate > 0 ? static_cast<std::int64_t>(frames * 1e9 / rate) : 0; }

AVAudioFormatRef formatOf(const CaptureFormat& format) {
    return AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, format.sampleRate, format.channelCount, false);
}

// The first pause between two tries to reopen a device, doubled after each try up to the last.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(50);
constexpr auto kLongestRetryPause = std::chrono::milliseconds(800);
// A device that follows the server's default waits this long for its server unless the settings say.
constexpr auto kDefaultReconnectLimit = std::chrono::seconds(10);
// How long a stop with relaxed latency waits for the blocks gathered so far to reach the tap.
constexpr auto kFlushTimeout = std::chrono::milliseconds(500);
}  // namespace

// One device's audio on its way to the tap: the ring its callback writes, in its own format, and
// for a reopened device the conversion to the recording's format and what its gap was.
struct CaptureEngine::Feed {
    std::unique_ptr<SpscRing> ring;
    AVAudioFormatRef format;
    // Written by the device callback: when its first delivery came, and how long it was; when
    // its first frame was captured.
    std::atomic<std::int64_t> firstDeliveryNs{0};
    std::atomic<std::uint32_t> firstDeliveryFrames{0};
    std::atomic<std::int64_t> firstCapturedNs{0};
    std::atomic<std::uint64_t> deliveredFrames{0};
    // Device thread: the frames the ring has taken, and when they were captured.
    std::uint64_t framesWritten = 0;
    CaptureTimeAnchor anchor;
    // Capture thread: the frames read from the ring.
    std::uint64_t framesRead = 0;
    // A device that delivers in real time: the device frames it fell behind the clock by, so far
    // reported as gaps (on the capture thread).
    bool realTime = false;
    double reportedShortfall = 0;
    // A shortfall seen but not yet told: when the delivery that showed it came, and the least of
    // it seen since then (device frames).
    std::int64_t shortfallSeenNs = 0;
    double shortfallSeen = 0;
    // An unpaced device that can wait fills the ring before the capture thread looks, and is let
    // go on once the ring is down to lowWater frames (takesUntilFull).
    bool untilFull = false;
    std::size_t lowWater = 0;
    // An unpaced device that the capture thread pulls its audio from (pullsOnRequest): the ring
    // only needs room for a delivery beside the block being cut.
    bool pulled = false;
    // A reopened device: when the last audio of the device before it ends, and why it went.
    bool reopened = false;
    LossTime lostAt;
    std::string why;
    // On the capture thread: a feed in another format than the recording's.
    std::optional<ConversionTimeline> timeline;
    AVAudioFormatRef convertedFormat;  // the recording's rate, the channels both have
    // How long the converted audio lags the device's: the converter's delay, in nanoseconds.
    double conversionLagNs = 0;
    AVAudioPCMBufferRef previousBlock;  // what primes the next block's conversion
    // On the capture thread: the block buffer the tap gave back (no one else holds it), made at
    // start, so that a block is cut without an allocation.
    AVAudioPCMBufferRef spareBlock;
};

namespace {
// The limit the recording asked for, else the settings', else the rule for the device opened.
std::chrono::milliseconds reconnectLimitFor(const RecordingRequest& request, const AudioSettings& settings, const CaptureDevice& device) {
    if (request.reconnectLimit) return *request.reconnectLimit;
    if (settings.reconnectLimit) return *settings.reconnectLimit;
    return device.followsDefault() ? std::chrono::milliseconds(kDefaultReconnectLimit) : std::chrono::milliseconds(0);
}

// The settings with what the recording asked for in their place.
AudioSettings settingsFor(const RecordingRequest& request, AudioSettings settings) {
    if (request.device) settings.device = *request.device;
    if (request.latency) settings.latency = *request.latency;
    return settings;
}
}  // namespace

CaptureEngine::CaptureEngine()
    : CaptureEngine(AudioPlatform::shared().recordingRequest(), AudioPlatform::shared().settings()) {}

CaptureEngine::CaptureEngine(const RecordingRequest& request, AudioSettings settings)
    : settings_(settingsFor(request, std::move(settings))), observer_(request.observer), requestedDevice_(settings_.device), latency_(settings_.latency) {
    auto opened = AudioPlatform::shared().openCaptureDevice(settings_);
    if (opened.ok() && opened.value()) {
        pell::MutexLock lock(deviceMutex_);
        device_ = std::shared_ptr<CaptureDevice>(std::move(opened).value());
        const CaptureFormat format = device_->format();
        deviceBlockFrames_ = device_->blockFrames();
        hardwareFormat_ = formatOf(format);
        if (!hardwareFormat_)
            openError_ = makeAudioError(AudioErrorCode::EngineUnusableFormat, device_->description() + " reports an unusable format (" +
                                            std::to_string(format.sampleRate) + " Hz, " +
                                            std::to_string(format.channelCount) + " channels)");
        reconnectLimit_ = reconnectLimitFor(request, settings_, *device_);
    } else {
        openError_ = !opened.ok() && opened.error() ? opened.error() : makeAudioError(AudioErrorCode::EngineNoDevice, "no capture device");
    }
    if (!observer_) return;
    if (openError_) observer_->deviceOpenFailed(requestedDevice_, openError_);
    else observer_->deviceOpened(describe(*currentDevice()));
}

RecordingDevice CaptureEngine::describe(const CaptureDevice& device) const {
    const CaptureFormat format = device.format();
    return RecordingDevice{requestedDevice_, device.description(), format.sampleRate, format.channelCount, device.isFallback(), device.canWait(),
                           device.isUnpaced()};
}

// The last reference can be dropped by the capture thread itself, after a stop from the tap: the
// thread's own destructor leaves it to end by itself then.
CaptureEngine::~CaptureEngine() { stop(); }

std::shared_ptr<CaptureDevice> CaptureEngine::currentDevice() const {
    pell::MutexLock lock(deviceMutex_);
    return device_;
}

std::string CaptureEngine::deviceDescription() const {
    auto device = currentDevice();
    return device ? device->description() : std::string("no device");
}

std::uint64_t CaptureEngine::droppedFrameCount() const {
    pell::MutexLock lock(controlMutex_);
    return droppedBefore_.load() + (feed_ ? feed_->ring->droppedFrames() : 0);
}

std::shared_ptr<CaptureEngine::Feed> CaptureEngine::makeFeed(const CaptureDevice& device, const AVAudioFormatRef& format) {
    auto feed = std::make_shared<Feed>();
    feed->format = format;
    feed->realTime = device.deliversInRealTime();
    const auto rate = format->sampleRate();
    feed->untilFull = device.isUnpaced() && device.canWait() && !feed->realTime;
    feed->pulled = feed->untilFull && device.deliversOnRequest();
    // Room for what an unpaced device hands over after a drain (eight blocks) and the block left;
    // pulled, a few blocks (a pull's deliveries beside the block being cut), for no other thread
    // fills it meanwhile and all of it is resident once written round.
    const double blockFrames = feedBlockFrames(*feed);
    const auto ringFrames = static_cast<std::size_t>(feed->pulled ? 4.0 * blockFrames
                                                                  : std::max({kRingSeconds * rate, 16384.0, 10.0 * blockFrames}));
    feed->ring = std::make_unique<SpscRing>(ringFrames, format->channelCount());
    // Low enough that the device refills most of the ring at a time, high enough that the capture
    // thread has blocks left to cut while the device wakes.
    feed->lowWater = std::max<std::size_t>(feedBlockFrames(*feed), feed->ring->capacityFrames() / 4);
    if (format->sampleRate() != hardwareFormat_->sampleRate() || format->channelCount() != hardwareFormat_->channelCount()) {
        feed->timeline = ConversionTimeline::forRates(format->sampleRate(), hardwareFormat_->sampleRate());
        feed->convertedFormat = AVAudioFormat::initWithCommonFormat(
            AVAudioPCMFormatFloat32, hardwareFormat_->sampleRate(), std::min(format->channelCount(), hardwareFormat_->channelCount()), false);
        // Worked out here, so that the capture thread never builds a converter to time a block.
        if (const auto converter = AVAudioConverter::initFromFormat(format, feed->convertedFormat))
            feed->conversionLagNs = converter->latencyFrames() * 1e9 / hardwareFormat_->sampleRate();
    }
    feed->spareBlock = AVAudioPCMBuffer::initWithPCMFormat(feed->timeline ? feed->format : hardwareFormat_, feedBlockFrames(*feed));
    return feed;
}

void CaptureEngine::installTap(AVAudioFrameCount bufferSize, AVAudioFormatRef, AVAudioNodeTapBlock block) {
    auto tap = block ? std::make_shared<const AVAudioNodeTapBlock>(std::move(block)) : nullptr;
    std::shared_ptr<const AVAudioNodeTapBlock> replaced;
    {
        pell::MutexLock lock(tapMutex_);
        replaced = std::exchange(tap_, std::move(tap));
        requestedBlockFrames_.store(bufferSize);
        tapGeneration_.fetch_add(1);
    }
    // The copy of the tap replaced goes now unless a call of it is running, which lets it go next.
    if (!onCaptureThread() && !tapInFlight_.load()) releaseStaleTapCopy();
    // The block size may have changed: the capture thread looks again.
    blockReady_.post();
}

void CaptureEngine::removeTap() {
    std::shared_ptr<const AVAudioNodeTapBlock> released;
    {
        pell::MutexLock lock(tapMutex_);
        released = std::move(tap_);
        tapGeneration_.fetch_add(1);
    }
    // From inside the tap, waiting would wait for ourselves: the running call just ends, and the
    // capture thread lets go of its copy at its next block.
    if (onCaptureThread()) return;
    for (;;) {
        const std::uint32_t seen = tapIdle_.current();
        if (!tapInFlight_.load()) break;
        tapIdle_.waitPast(seen);
    }
    releaseStaleTapCopy();
}

kest::NSErrorRef CaptureEngine::start() {
    kest::NSErrorRef failure;
    const Launch launched = launch(&failure);
    // Told unlocked: an observer may take locks of its own.
    if (observer_ && launched != Launch::AlreadyRunning) {
        if (const auto device = currentDevice(); device && hardwareFormat_) {
            if (launched == Launch::Started) observer_->deviceStarted(describe(*device));
            else observer_->deviceStartFailed(describe(*device), failure);
        }
    }
    if (launched != Launch::Failed) return nullptr;
    return failure;
}

CaptureEngine::Launch CaptureEngine::launch(kest::NSErrorRef* error) {
    auto fail = [&](kest::NSErrorRef e) {
        if (error) *error = std::move(e);
        return Launch::Failed;
    };
    if (!currentDevice() || !hardwareFormat_) return fail(openError_);

    {
        pell::MutexLock lock(controlMutex_);
        if (running_) return Launch::AlreadyRunning;
    }
    if (onCaptureThread()) return fail(makeAudioError(AudioErrorCode::EngineRestartFromTap, "the engine cannot restart from inside its own tap"));
    // Unlocked: a run stopped from its tap ends on its own, and its tap may still ask isRunning.
    thread_.join();

    pell::MutexLock lock(controlMutex_);
    if (running_) return Launch::AlreadyRunning;
    if (feed_) droppedBefore_ += feed_->ring->droppedFrames();
    // A device reopened under the last run is the one this run starts, in its own format.
    const auto device = currentDevice();
    const auto deviceFormat = formatOf(device->format());
    if (!deviceFormat) return fail(makeAudioError(AudioErrorCode::EngineUnusableFormat, device->description() + " reports an unusable format"));
    feed_ = makeFeed(*device, deviceFormat);
    {
        pell::MutexLock feedLock(feedMutex_);
        nextFeed_.reset();
        nextFeedWaiting_.store(false);
    }
    activeFeed_.store(feed_.get());
    deviceEnded_.store(false);
    deviceFailed_.store(false);
    flushing_.store(false);
    drainAbandoned_.store(false);
    cutting_.store(false);
    auto loop = [self = shared_from_this(), feed = feed_](const std::atomic<bool>& stopRequested) { self->captureLoop(feed, stopRequested); };
    if (auto noThread = thread_.start("capture", std::move(loop))) {
        activeFeed_.store(nullptr);
        return fail(noThread);
    }

    if (auto startError = device->start(*this)) {
        activeFeed_.store(nullptr);
        thread_.requestStop();
        blockReady_.post();
        drainAbandoned_.store(true);
        drained_.post();
        lock.unlock();
        // Unlocked: a block the device delivered before failing may be in a tap that calls stop.
        thread_.join();
        return fail(startError);
    }
    running_ = true;
    // A pulled device delivers nothing by itself: the capture thread, which may have found it
    // not yet started, looks again.
    blockReady_.post();
    return Launch::Started;
}

bool CaptureEngine::isRunning() const {
    pell::MutexLock lock(controlMutex_);
    if (!running_ || deviceEnded_.load()) return false;
    // Between a failed device and its return the recording runs on, with no device delivering.
    if (!activeFeed_.load()) return true;
    const auto device = currentDevice();
    return device && device->isRunning();
}

void CaptureEngine::stop() {
    if (wakeBlocks() > 1 && !onCaptureThread() && isRunning()) {
        flushing_.store(true);
        blockReady_.post();
        waitForTap(kFlushTimeout, false);
    }
    {
        pell::MutexLock lock(controlMutex_);
        if (!running_) return;
        running_ = false;
        thread_.requestStop();
        // First: an unpaced device that the abandoned drain lets go races ahead until its stop
        // returns, and what it delivers now is no one's audio, not frames the ring dropped.
        activeFeed_.store(nullptr);
        drainAbandoned_.store(true);
        drained_.post();
        blockReady_.post();
        reconnect_.requestStop();
    }
    {
        pell::MutexLock pauseLock(pauseMutex_);
        pauseWake_.notify_all();
    }
    // No device is replaced once the reconnect thread has ended.
    reconnect_.join();
    currentDevice()->stop();
    // From the tap the capture thread ends by itself once the tap returns.
    thread_.join();
}

CaptureEngine::Feed* CaptureEngine::deliveringFeed(std::uint32_t frames, std::int64_t capturedAtNs) noexcept {
    Feed* feed = activeFeed_.load(std::memory_order_acquire);
    if (!feed) return nullptr;
    feed->anchor.note(feed->framesWritten, capturedAtNs);
    if (feed->firstDeliveryNs.load(std::memory_order_relaxed) == 0) {
        feed->firstDeliveryFrames.store(frames, std::memory_order_relaxed);
        feed->firstCapturedNs.store(capturedAtNs, std::memory_order_relaxed);
        feed->firstDeliveryNs.store(nowNs(), std::memory_order_release);
    }
    feed->deliveredFrames.fetch_add(frames, std::memory_order_relaxed);
    capturedUntilNs_.store(capturedAtNs + framesToNs(frames, feed->format->sampleRate()), std::memory_order_relaxed);
    lastDeliveryNs_.store(nowNs(), std::memory_order_release);
    return feed;
}

void CaptureEngine::delivered(Feed& feed, std::uint32_t frames, std::size_t kept) noexcept {
    feed.framesWritten += kept;
    if (kept < frames) counters::addDroppedFrames(frames - kept);
    // A read-modify-write, paired with the capture thread's exchange: either that thread sees these
    // frames, or this sees the block size it is about to wait for.
    const std::uint32_t wakeFrames = wakeFrames_.fetch_add(0, std::memory_order_acq_rel);
    // A futex wake at most, and only once a whole block is there: one wake-up a block.
    if (feed.ring->available() >= wakeFrames) blockReady_.post();
}

// Without the device's own timing: the frames arrive as the last of them is captured.
std::int64_t CaptureEngine::arrivalCaptureTime(std::uint32_t frames) const noexcept {
    const Feed* feed = activeFeed_.load(std::memory_order_acquire);
    return nowNs() - (feed ? framesToNs(frames, feed->format->sampleRate()) : 0);
}

void CaptureEngine::deliver(const float* const* channels, std::uint32_t frames) noexcept {
    deliverCaptured(channels, frames, arrivalCaptureTime(frames));
}

void CaptureEngine::deliverCaptured(const float* const* channels, std::uint32_t frames, std::int64_t capturedAtNs) noexcept {
    const pell::contracts::DeviceCallbackScope realTime;
    if (Feed* feed = deliveringFeed(frames, capturedAtNs)) delivered(*feed, frames, feed->ring->write(channels, frames));
}

void CaptureEngine::deliverInterleaved(const float* samples, std::uint32_t channels, std::uint32_t frames) noexcept {
    deliverInterleavedCaptured(samples, channels, frames, arrivalCaptureTime(frames));
}

void CaptureEngine::deliverInterleavedCaptured(const float* samples, std::uint32_t channels, std::uint32_t frames,
                                               std::int64_t capturedAtNs) noexcept {
    const pell::contracts::DeviceCallbackScope realTime;
    Feed* feed = deliveringFeed(frames, capturedAtNs);
    if (!feed) return;
    // A device's own format is its feed's: anything else is a backend's fault, and no audio.
    if (channels != feed->ring->channelCount()) return;
    delivered(*feed, frames, feed->ring->writeInterleaved(samples, frames));
}

void CaptureEngine::deviceEnded(const std::string& reason) noexcept { markDeviceEnd("ended", reason); }

void CaptureEngine::deviceFailed(const std::string& reason) noexcept {
    // Called on the failed device's own thread: the reopening runs on a thread of the engine's.
    try {
        pell::MutexLock lock(controlMutex_);
        if (running_ && reconnectLimit_.count() > 0 && activeFeed_.load()) {
            activeFeed_.store(nullptr);
            const std::int64_t now = nowNs(), captured = capturedUntilNs_.load(), arrived = lastDeliveryNs_.load();
            const LossTime lostAt{captured ? captured : now, arrived ? arrived : now};
            auto body = [self = shared_from_this(), reason, lostAt](const std::atomic<bool>& stopRequested) {
                self->reconnect(reason, lostAt, stopRequested);
            };
            if (!reconnect_.start("reconnect", std::move(body))) {
                kest::NSLog("capture device %@ failed (%@); reopening it", {deviceDescription(), reason});
                return;
            }
        }
    } catch (...) {
    }
    markDeviceEnd("failed", reason);
}

void CaptureEngine::deviceMoved(const std::string& source, CaptureFormat sourceFormat) noexcept {
    try {
        const auto device = currentDevice();
        if (!device) return;
        kest::NSLog("capture device moved: now %@ (the source at %@ Hz, %@ channels)",
                    {device->description(), std::to_string(std::lround(sourceFormat.sampleRate)),
                     std::to_string(sourceFormat.channelCount)});
        if (observer_) observer_->deviceChanged(describe(*device), "the server's default moved to " + source);
    } catch (...) {
    }
}

bool CaptureEngine::pauseBeforeRetry(std::chrono::milliseconds pause, const std::atomic<bool>& stopRequested) {
    pell::MutexLock lock(pauseMutex_);
    lock.waitFor(pauseWake_, pause, [&] { return stopRequested.load(); });
    return !stopRequested.load();
}

void CaptureEngine::reconnect(std::string reason, LossTime lostAt, const std::atomic<bool>& stopRequested) {
    currentDevice()->stop();
    const auto deadline = std::chrono::steady_clock::now() + reconnectLimit_;
    auto pause = kFirstRetryPause;
    std::string lastError;
    while (pauseBeforeRetry(pause, stopRequested)) {
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetryPause));
        auto opened = AudioPlatform::shared().openCaptureDevice(settings_);
        std::shared_ptr<CaptureDevice> device;
        if (opened.ok() && opened.value()) device = std::shared_ptr<CaptureDevice>(std::move(opened).value());
        AVAudioFormatRef format = device ? formatOf(device->format()) : nullptr;
        if (format) {
            auto feed = makeFeed(*device, format);
            feed->reopened = true;
            feed->lostAt = lostAt;
            feed->why = reason;
            pell::MutexLock lock(controlMutex_);
            if (!running_ || stopRequested.load()) return;
            {
                pell::MutexLock deviceLock(deviceMutex_);
                device_ = device;
            }
            {
                pell::MutexLock feedLock(feedMutex_);
                nextFeed_ = feed;
                nextFeedWaiting_.store(true, std::memory_order_release);
            }
            activeFeed_.store(feed.get());
            // After the feed is in place: the capture thread takes it once the last one is empty.
            blockReady_.post();
            auto startError = device->start(*this);
            if (!startError) {
                lock.unlock();
                if (observer_) observer_->deviceChanged(describe(*device), "the device came back after it failed: " + reason);
                kest::NSLog("capture device %@ reopened", {device->description()});
                return;
            }
            activeFeed_.store(nullptr);
            lastError = startError->localizedDescription();
        } else if (!opened.ok() && opened.error()) {
            lastError = opened.error()->localizedDescription();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            markDeviceEnd("failed", reason + "; not back within " + std::to_string(reconnectLimit_.count()) + " ms" +
                                 (lastError.empty() ? std::string() : " (" + lastError + ")"));
            return;
        }
    }
}

void CaptureEngine::markDeviceEnd(const char* how, const std::string& reason) noexcept {
    // Only the recording's end comes here: a device that failed and is being reopened has not
    // ended it. The capture thread tells the observer once the tap has had the last block.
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
    if (!first) return;
    try {
        kest::NSLog("capture device %@: %@ (%@)", {std::string(how), deviceDescription(), reason});
    } catch (...) {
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

std::int64_t CaptureEngine::captureTimeOf(const Feed& feed, std::int64_t sampleTime, std::size_t available,
                                          CaptureTimeSmoothing& smoothing) const noexcept {
    const double rate = feed.format->sampleRate();
    const auto note = feed.anchor.latest();
    // No delivery noted yet (or one being noted): the frames in the ring arrived by now.
    std::int64_t raw =
        note ? note->capturedAtNs + framesToNs(static_cast<double>(feed.framesRead) - static_cast<double>(note->framesBefore), rate)
             : nowNs() - framesToNs(static_cast<double>(available), rate);
    // A converted block's first frame stands for the input instant of its stream position, up to
    // an output frame before the block's first input frame, and the converter delays it.
    if (feed.timeline) {
        const ConversionTimeline& t = *feed.timeline;
        const double afterInstantNs = static_cast<double>(t.inputFrame()) * 1e9 / t.inputRate() -
                                      static_cast<double>(t.outputFrame()) * 1e9 / t.outputRate();
        raw -= static_cast<std::int64_t>(std::llround(afterInstantNs + feed.conversionLagNs));
    }
    // Steadied over the recording's own frames: a new device's jump is taken at once.
    return smoothing.steady(raw, static_cast<std::uint64_t>(sampleTime), hardwareFormat_->sampleRate());
}

bool CaptureEngine::waitUntilDrained(std::chrono::milliseconds timeout) noexcept {
    const Feed* feed = activeFeed_.load();
    if (!feed || !feed->untilFull) return waitForTap(timeout, false);
    // The device that fills the ring waits: the capture thread looks now, and lets it go on at the low mark.
    blockReady_.post();
    return waitForTap(timeout, true);
}

bool CaptureEngine::takesUntilFull() const noexcept {
    const Feed* feed = activeFeed_.load(std::memory_order_acquire);
    return feed && feed->untilFull;
}

bool CaptureEngine::pullsOnRequest() const noexcept {
    const Feed* feed = activeFeed_.load(std::memory_order_acquire);
    return feed && feed->pulled;
}

bool CaptureEngine::waitForTap(std::chrono::milliseconds timeout, bool lowWaterIsEnough) noexcept {
    Feed* feed = activeFeed_.load();
    SpscRing* ring = feed ? feed->ring.get() : nullptr;
    const auto isDrained = [&] {
        if (drainAbandoned_.load()) return true;
        if (!ring) return true;
        // Once the device has ended, its last frames make a block of their own.
        const bool ended = deviceEnded_.load();
        const std::size_t left = ring->available();
        // Room again, though the capture thread goes on cutting what is left.
        if (lowWaterIsEnough && !ended) return left < feed->lowWater;
        // After the ring: a block taken from it is in flight until the flag falls.
        if (cutting_.load()) return false;
        return ended ? left == 0 : left < blockFrames();
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::uint32_t seen = drained_.current();
        if (isDrained()) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || !drained_.waitPastFor(seen, left)) return isDrained();
    }
}

bool CaptureEngine::hasRoomFor(std::uint32_t frames) const noexcept {
    const Feed* feed = activeFeed_.load(std::memory_order_acquire);
    return !feed || feed->ring->capacityFrames() - feed->ring->available() >= frames;
}

std::uint32_t CaptureEngine::blockFrames() const {
    return deviceBlockFrames_.value_or(tapBlockFrames(hardwareFormat_->sampleRate(), requestedBlockFrames_.load(std::memory_order_relaxed)));
}

std::uint32_t CaptureEngine::deliveryFrames() const noexcept {
    // Asked by the device's start, after its feed is in place. A device that waits for the drain
    // hands over eight times this at once, which must fit the ring.
    const Feed* feed = activeFeed_.load(std::memory_order_acquire);
    return blockFrames() * (feed && feed->realTime ? wakeBlocks() : 1);
}

std::uint32_t CaptureEngine::wakeBlocks() const {
    // No format: no device opened, nothing to gather.
    if (latency_ != CaptureLatency::Relaxed || !hardwareFormat_) return 1;
    const double blocks = std::round(kRelaxedLatencySeconds * hardwareFormat_->sampleRate() / std::max<std::uint32_t>(1, blockFrames()));
    return static_cast<std::uint32_t>(std::max(1.0, blocks));
}

std::uint32_t CaptureEngine::feedBlockFrames(const Feed& feed) const {
    const std::uint32_t block = blockFrames();
    const double rate = feed.format->sampleRate();
    if (rate == hardwareFormat_->sampleRate()) return block;
    return tapBlockFrames(rate, static_cast<std::uint32_t>(std::max(1.0, std::round(block * rate / hardwareFormat_->sampleRate()))));
}

void CaptureEngine::reportOverflow(const Feed& feed, std::uint64_t& reportedDrops, bool& inEpisode) {
    captureThread_.assertCurrent();
    const std::uint64_t drops = feed.ring->droppedFrames();
    if (drops > reportedDrops) {
        if (!inEpisode)
            kest::NSLog("capture ring overflowed: the tap is too slow, frames are being dropped (%@ so far)",
                        {static_cast<long long>(drops)});
        // What was lost since the last look, so that the reports add up to the total; in the
        // recording's frames, as every gap is.
        if (observer_) {
            const double rate = hardwareFormat_->sampleRate();
            const auto lost = static_cast<std::uint64_t>(
                std::llround(static_cast<double>(drops - reportedDrops) * rate / feed.format->sampleRate()));
            observer_->captureGap(lost, rate, CaptureGapKind::overflow, "the capture ring was full: the recording fell behind the device");
        }
        inEpisode = true;
        reportedDrops = drops;
    } else {
        inEpisode = false;
    }
}

AVAudioPCMBufferRef CaptureEngine::cutBlock(Feed& feed, std::uint32_t frames) {
    captureThread_.assertCurrent();
    AVAudioPCMBufferRef input;
    if (feed.spareBlock && feed.spareBlock->frameCapacity() >= frames) input = std::move(feed.spareBlock);
    else input = AVAudioPCMBuffer::initWithPCMFormat(feed.timeline ? feed.format : hardwareFormat_, frames);
    if (!input) return nullptr;
    feed.ring->read(input->floatChannelData(), frames);
    feed.framesRead += frames;
    input->setFrameLength(frames);
    if (!feed.timeline) return input;

    // The block's share of one conversion of the whole feed: its stream position, primed with the
    // block before it, so the blocks together are what one conversion of the device's audio gives.
    const auto capacity = static_cast<AVAudioFrameCount>(feed.timeline->capacityOf(frames));
    auto converted = AVAudioPCMBuffer::initWithPCMFormat(feed.convertedFormat, capacity);
    auto converter = AVAudioConverter::initFromFormat(feed.format, feed.convertedFormat);
    if (converted && converter) {
        converted->setFrameLength(capacity);
        converter->setStreamPosition(feed.timeline->inputFrame(), feed.timeline->outputFrame());
        if (feed.previousBlock) converter->primeWithPrecedingInput(*feed.previousBlock);
        kest::NSErrorRef error;
        converter->convertToBuffer(*converted, &error, [&input](AVAudioPacketCount, AVAudioConverterInputStatus* status) {
            *status = AVAudioConverterInputStatus::HaveData;
            return input;
        });
    }
    feed.timeline->advance(frames);
    feed.previousBlock = input;
    if (!converted || converted->format()->channelCount() == hardwareFormat_->channelCount()) return converted;
    // A device with fewer channels than the recording's: its last channel fills the rest.
    auto widened = AVAudioPCMBuffer::initWithPCMFormat(hardwareFormat_, capacity);
    if (!widened) return nullptr;
    widened->setFrameLength(capacity);
    const AVAudioChannelCount have = converted->format()->channelCount();
    for (AVAudioChannelCount ch = 0; ch < hardwareFormat_->channelCount(); ++ch)
        std::copy_n(converted->floatChannelData()[std::min(ch, have - 1)], capacity, widened->floatChannelData()[ch]);
    return widened;
}

double CaptureEngine::gapBefore(const Feed& feed) const {
    // Read in this order: the first delivery's time is stored after its capture time.
    const std::int64_t firstNs = feed.firstDeliveryNs.load(std::memory_order_acquire);
    const double rate = feed.format->sampleRate();
    const double arrived = firstNs ? static_cast<double>(firstNs) - feed.firstDeliveryFrames.load(std::memory_order_relaxed) * 1e9 / rate
                                   : static_cast<double>(nowNs());
    const double captured = firstNs ? static_cast<double>(feed.firstCapturedNs.load(std::memory_order_relaxed)) : arrived;
    const double byArrival = std::max(0.0, arrived - static_cast<double>(feed.lostAt.arrivedNs));
    const double byCapture = std::max(0.0, captured - static_cast<double>(feed.lostAt.capturedNs));
    // Two timings of one gap. A new stream's first audio can wait longer in the server than its
    // later audio (PipeWire's first delivery comes up to a graph cycle late, and the ones after it
    // catch up): by the arrivals that wait would be a gap and again frames, so the devices' own
    // timing is taken. But that timing can be out by a server's whole buffer, and by another
    // amount on the next server (a PulseAudio null sink's monitor times its audio 0.7 s early on
    // one server and not on the next): where the two differ by more than a block, the most a
    // server that hands a stream a block at a time makes its first one wait, the arrivals' is taken.
    const double mostWait = feedBlockFrames(feed) * 1e9 / rate;
    return std::abs(byCapture - byArrival) <= mostWait ? byCapture : byArrival;
}

void CaptureEngine::reportGap(Feed& feed) {
    captureThread_.assertCurrent();
    feed.reopened = false;
    const double lostNs = gapBefore(feed);
    const double rate = hardwareFormat_->sampleRate();
    const auto frames = static_cast<std::uint64_t>(std::llround(lostNs * rate / 1e9));
    kest::NSLog("capture gap: %@ ms not captured while the device was away (%@)", {static_cast<long long>(std::llround(lostNs / 1e6)), feed.why});
    if (observer_) observer_->captureGap(frames, rate, CaptureGapKind::noDevice, "no device delivered: " + feed.why);
}

void CaptureEngine::reportShortfall(Feed& feed) {
    captureThread_.assertCurrent();
    if (!feed.realTime) return;
    const std::int64_t firstNs = feed.firstDeliveryNs.load(std::memory_order_acquire);
    if (firstNs == 0) return;
    // Read in this order: the last delivery's time is stored after its frames are counted.
    const std::int64_t lastNs = lastDeliveryNs_.load(std::memory_order_acquire);
    const double delivered = static_cast<double>(feed.deliveredFrames.load(std::memory_order_relaxed));
    const double rate = feed.format->sampleRate();
    const double startNs = static_cast<double>(firstNs) - feed.firstDeliveryFrames.load(std::memory_order_relaxed) * 1e9 / rate;
    const double shortfall = (static_cast<double>(lastNs) - startNs) * rate / 1e9 - delivered - feed.reportedShortfall;
    // Deliveries come a fragment at a time, a little early or late: only what is more than two
    // blocks and a scheduling slice behind is a gap.
    const double slack = 2.0 * feedBlockFrames(feed) * wakeBlocks() + 0.02 * rate;
    if (shortfall <= slack) {
        feed.shortfallSeenNs = 0;
        return;
    }
    // A server that stalls may post all the stalled time at once when it goes on, in reads a
    // few milliseconds apart: seen in the midst of them, the shortfall is audio still coming, not
    // audio lost. It is told once deliveries a slack later still fall short, and only as much as
    // every look in between saw.
    if (feed.shortfallSeenNs == 0) {
        feed.shortfallSeenNs = lastNs;
        feed.shortfallSeen = shortfall;
        return;
    }
    feed.shortfallSeen = std::min(feed.shortfallSeen, shortfall);
    if (static_cast<double>(lastNs - feed.shortfallSeenNs) < slack * 1e9 / rate) return;
    const double lost = std::exchange(feed.shortfallSeen, 0);
    feed.shortfallSeenNs = 0;
    feed.reportedShortfall += lost;
    const double hardwareRate = hardwareFormat_->sampleRate();
    const auto frames = static_cast<std::uint64_t>(std::llround(lost * hardwareRate / rate));
    kest::NSLog("capture gap: the device delivered %@ ms less than the time that passed", {static_cast<long long>(std::llround(lost * 1000 / rate))});
    if (observer_)
        observer_->captureGap(frames, hardwareRate, CaptureGapKind::shortfall, "the device delivered less audio than the time that passed (the server moved or stalled its stream)");
}

void CaptureEngine::refreshTapCopy() {
    if (tapGeneration_.load() == tapCopy_.generation) return;
    std::shared_ptr<const AVAudioNodeTapBlock> old;
    {
        pell::MutexLock lock(tapMutex_);
        old = std::exchange(tapCopy_.tap, tap_);
        tapCopy_.generation = tapGeneration_.load();
    }
    // Released unlocked, and while the call is still in flight, so that a removal waiting for the
    // call finds the old tap gone: its owner's code may install or remove taps.
}

void CaptureEngine::releaseStaleTapCopy() {
    std::shared_ptr<const AVAudioNodeTapBlock> old;
    pell::MutexLock lock(tapMutex_);
    if (tapCopy_.generation == tapGeneration_.load()) return;
    old = std::move(tapCopy_.tap);
    lock.unlock();
}

void CaptureEngine::lostToTheTap(const AVAudioPCMBuffer& block) {
    counters::addFailedTapFrames(block.frameLength());
    if (observer_)
        observer_->captureGap(block.frameLength(), hardwareFormat_->sampleRate(), CaptureGapKind::tapFailed,
                              "the capture tap failed and its block was dropped");
}

void CaptureEngine::callTap(const AVAudioPCMBufferRef& buffer, std::int64_t sampleTime, std::int64_t capturedAtNs, bool moreReady,
                            bool& tapThrew) {
    // In flight before the generation is read: a removal that bumped it either is seen here or
    // sees this call and waits for it.
    tapInFlight_.store(true);
    refreshTapCopy();
    if (const auto& tap = tapCopy_.tap) {
        if (observer_) observer_->blockCaptured({sampleTime, buffer->frameLength(), hardwareFormat_->sampleRate(), capturedAtNs, moreReady});
        try {
            (*tap)(buffer, AVAudioTime{sampleTime, hardwareFormat_->sampleRate()});
        } catch (const std::exception& e) {
            // The tap is the host's code: a throw loses its block, not the process.
            if (!tapThrew) kest::NSLog("capture tap failed and its block was dropped: %@", {std::string(e.what())});
            tapThrew = true;
            lostToTheTap(*buffer);
        } catch (...) {
            if (!tapThrew) kest::NSLog("capture tap failed and its block was dropped");
            tapThrew = true;
            lostToTheTap(*buffer);
        }
    }
    tapInFlight_.store(false);
    tapIdle_.post();
}

void CaptureEngine::captureLoop(std::shared_ptr<Feed> feed, const std::atomic<bool>& stopRequested) {
    captureThread_.bindToCurrentThread();
    std::int64_t sampleTime = 0;
    std::uint64_t reportedDrops = 0;
    bool inOverflow = false;
    bool tapThrew = false;
    bool endReported = false;
    CaptureTimeSmoothing smoothing;
    // The device of a pulled feed, taken when first pulled.
    std::shared_ptr<CaptureDevice> puller;

    while (!stopRequested.load()) {
        std::uint32_t block = feedBlockFrames(*feed);
        // A device that paces itself may gather several blocks; one that waits for the drain gets
        // it at every block, and one that fills the ring wakes it when it waits (waitUntilDrained).
        const auto capacity = static_cast<std::uint32_t>(std::min<std::size_t>(feed->ring->capacityFrames(), UINT32_MAX));
        wakeFrames_.exchange(feed->untilFull ? capacity : feed->realTime && !flushing_.load() ? block * wakeBlocks() : block,
                             std::memory_order_acq_rel);
        reportOverflow(*feed, reportedDrops, inOverflow);
        const std::uint32_t seen = blockReady_.current();
        // Read before the ring: a device that has ended has put all its frames in by then, and
        // one that was replaced was stopped before its successor's feed was put in place.
        const bool ended = deviceEnded_.load();
        std::shared_ptr<Feed> next;
        if (nextFeedWaiting_.load(std::memory_order_acquire)) {
            pell::MutexLock lock(feedMutex_);
            next = nextFeed_;
        }
        const std::size_t available = feed->ring->available();
        if (available < block) {
            if (available == 0 && next) {
                // The old ring's last losses, before its count restarts with the new one.
                reportOverflow(*feed, reportedDrops, inOverflow);
                pell::MutexLock lock(controlMutex_);
                droppedBefore_ += feed->ring->droppedFrames();
                feed_ = next;
                {
                    pell::MutexLock feedLock(feedMutex_);
                    if (nextFeed_ == next) {
                        nextFeed_.reset();
                        nextFeedWaiting_.store(false);
                    }
                }
                feed = std::move(next);
                reportedDrops = 0;
                // The new device's timing is its own, however near the old one's it lies.
                smoothing.reset();
                puller.reset();
                continue;
            }
            // A pulled device hands over its next blocks on this thread, now.
            if (feed->pulled && !ended && !next) {
                if (!puller) puller = currentDevice();
                if (puller && puller->pull()) continue;
            }
            // What a device that ended or was replaced left is a last, shorter block of its own.
            if (!(ended || next) || available == 0) {
                if (ended && available == 0 && !endReported && !stopRequested.load()) {
                    endReported = true;
                    reportEnd();
                }
                // Asleep until deliver() has a whole block, or stop, a new tap, a new feed or the device's end posts.
                if (!stopRequested.load()) blockReady_.waitPast(seen);
                continue;
            }
            block = static_cast<std::uint32_t>(available);
        }
        if (feed->reopened) reportGap(*feed);
        reportShortfall(*feed);
        cutting_.store(true);
        AVAudioPCMBufferRef buffer;
        std::int64_t capturedAtNs = 0;
        if (!feed->timeline && feed->spareBlock && feed->spareBlock->frameCapacity() >= block) {
            // The common path, from the ring to the tap's call: no allocation, no lock.
            const pell::contracts::RealTimeScope realTime("the capture thread's block path");
            capturedAtNs = captureTimeOf(*feed, sampleTime, available, smoothing);
            buffer = cutBlock(*feed, block);
        } else {
            capturedAtNs = captureTimeOf(*feed, sampleTime, available, smoothing);
            buffer = cutBlock(*feed, block);
        }
        if (buffer) {
            callTap(buffer, sampleTime, capturedAtNs, feed->ring->available() >= block, tapThrew);
            sampleTime += buffer->frameLength();
            // Kept for the next block unless the tap held on to it.
            if (!feed->timeline && buffer.use_count() == 1) feed->spareBlock = std::move(buffer);
        }
        cutting_.store(false);
        // Only once drained (or down to the low mark for a device that fills the ring): a device
        // waiting for the drain wakes once, not once a block.
        if (feed->ring->available() < std::max<std::size_t>(block, feed->untilFull ? feed->lowWater : 0)) drained_.post();
    }
    // Losses of the run's last moments, before a stop returns.
    reportOverflow(*feed, reportedDrops, inOverflow);
    {
        // The installed tap stays with tap_; the copy goes with the run.
        std::shared_ptr<const AVAudioNodeTapBlock> copy;
        pell::MutexLock lock(tapMutex_);
        copy = std::move(tapCopy_.tap);
        tapCopy_.generation = ~std::uint64_t{0};
        lock.unlock();
    }
    captureThread_.unbind();
}

}  // namespace av
