#include "RecordingCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "pell/host/DeviceNames.h"
#include "av/AVAudioConverter.h"
#include "av/config/AudioPlatform.h"
#include "av/config/MicrophonePermission.h"
#include "pell/ModuleErrorCodes.h"
#include "pell/host/Result.h"

namespace pell::host {

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RecordingDevice fromPlatform(const av::RecordingDevice& d) {
    return {d.requested, d.description, d.sampleRate, d.channelCount, d.fallback, d.canWait, d.unpaced};
}

GapKind fromPlatform(av::CaptureGapKind kind) {
    switch (kind) {
        case av::CaptureGapKind::overflow: return GapKind::Overflow;
        case av::CaptureGapKind::noDevice: return GapKind::NoDevice;
        case av::CaptureGapKind::shortfall: return GapKind::Shortfall;
        case av::CaptureGapKind::tapFailed: return GapKind::TapFailed;
    }
    return GapKind::Overflow;
}

Cause fromPlatform(const kest::NSErrorRef& error) {
    if (!error) return {};
    return {error->domain(), error->code(), error->localizedDescription()};
}

// Two consumers at once is the host's fault: the merge of frames and reports would tear.
class TakingScope {
public:
    explicit TakingScope(std::atomic<bool>& flag) : flag_(flag) {
        if (flag_.exchange(true, std::memory_order_acquire)) pell::contracts::fail("reports taken on two threads at once", "the recording's consumer");
    }
    ~TakingScope() { flag_.store(false, std::memory_order_release); }
    TakingScope(const TakingScope&) = delete;
    TakingScope& operator=(const TakingScope&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

const char* gapKindName(GapKind kind) {
    switch (kind) {
        case GapKind::Overflow: return "overflow";
        case GapKind::NoDevice: return "no-device";
        case GapKind::Shortfall: return "shortfall";
        case GapKind::TapFailed: return "tap-failed";
    }
    return "unknown";
}

const char* endReasonName(EndReason reason) {
    switch (reason) {
        case EndReason::Stopped: return "stopped";
        case EndReason::SourceEnded: return "source-ended";
        case EndReason::SourceFailed: return "source-failed";
        case EndReason::Failed: return "failed";
    }
    return "unknown";
}

RecordingCore::RecordingCore(RecordingOptions options, double targetRate, std::shared_ptr<ModuleLibrary> library)
    : options_(std::move(options)), targetRate_(targetRate), library_(std::move(library)), frames_(options_.queueFrames), spent_(options_.queueFrames) {}

void RecordingCore::wake() noexcept {
    ready_.post();
    if (options_.wake) {
        try {
            options_.wake();
        } catch (...) {
        }
    }
}

void RecordingCore::post(Report report) noexcept {
    if (closed()) return;
    try {
        pell::MutexLock lock(mutex_);
        reports_.push_back({framesOffered_.load(std::memory_order_acquire), std::move(report)});
    } catch (...) {
        return;  // out of memory: the report is lost, the recording goes on
    }
    wake();
}

void RecordingCore::started(const ModuleStart& m) noexcept {
    if (closed()) return;
    try {
        StartReport report{m.recordId, m.sampleRate, m.startTime, m.sampleRateText, m.startTimeText, targetRate_, steadyNowNs(), std::nullopt};
        {
            pell::MutexLock lock(mutex_);
            if (device_) report.device = fromPlatform(*device_);
            start_ = report;
        }
        post(std::move(report));
    } catch (...) {
    }
}

void RecordingCore::frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept {
    while (spent_.tryPop()) {
    }
    if (!pcm || closed()) return;
    Frame frame;
    frame.arrivedAtNs = steadyNowNs();
    frame.sampleRate = targetRate_;
    frame.index = framesMade_++;
    frame.position = samplesMade_;
    frame.bytes = pcm->size();
    frame.data = pcm->bytes().data();
    frame.owner = std::move(pcm);
    samplesMade_ += frame.sampleCount();
    // The block the frame was made of was announced on this thread just before; the frame's first
    // sample stands for audio captured before the block's first by the module's rate conversion.
    frame.capturedAtNs = block_ && block_->capturedAtNs ? block_->capturedAtNs - conversionLagNs_.load(std::memory_order_acquire) : 0;
    // The next block's frame follows at once: the consumer is woken for the last of a burst.
    const bool moreFollow = block_ && block_->moreReady;
    block_.reset();
    if (options_.processor) {
        try {
            if (!processorBegun_) options_.processor->begin(targetRate_);
            processorBegun_ = true;
            options_.processor->process(frame);
        } catch (...) {
        }
    }
    const std::size_t samples = frame.sampleCount();
    bool taken = false;
    if (options_.waitWhenFull && sourceCanWait_.load(std::memory_order_acquire)) {
        // Only a source that can wait is held here, and only once the consumer knows to make room.
        taken = frames_.tryPush(std::move(frame), false);
        if (!taken) {
            unwokenSamples_ = 0;
            unwokenFrames_ = 0;
            wake();
            taken = frames_.pushWaiting(std::move(frame));
            if (!taken && frames_.waitingReleased()) return;  // released by a stop: not a loss the host could see
        }
    } else {
        taken = frames_.tryPush(std::move(frame), false);
    }
    if (!taken) {
        queueDroppedSamples_.fetch_add(samples, std::memory_order_relaxed);
        queueDrops_.fetch_add(1, std::memory_order_release);
    }
    framesOffered_.fetch_add(1, std::memory_order_release);
    if (frameWakes(samples, moreFollow, taken)) wake();
}

bool RecordingCore::frameWakes(std::size_t samples, bool moreFollow, bool taken) noexcept {
    unwokenSamples_ += samples;
    ++unwokenFrames_;
    const bool markPassed = options_.wakeEveryFrameFrom && samplesMade_ >= *options_.wakeEveryFrameFrom;
    // An unpaced source that can wait is batched by its own mark; a full queue already woke the
    // host before the frame waited for room.
    const bool batchedUnpaced = options_.unpacedWakeSamples && options_.waitWhenFull &&
                                sourceUnpaced_.load(std::memory_order_relaxed) && sourceCanWait_.load(std::memory_order_relaxed);
    // A burst that never pauses (a source that refills the ring before it runs dry) still wakes
    // the consumer once an eighth of the queue waits, rather than once the queue is full.
    const bool longBurst = unwokenFrames_ * 8 >= options_.queueFrames;
    const bool mayWait = batchedUnpaced ? unwokenSamples_ < options_.unpacedWakeSamples
                                        : (moreFollow && !longBurst) || unwokenSamples_ < options_.wakeSamples;
    if (taken && !markPassed && mayWait) return false;
    unwokenSamples_ = 0;
    unwokenFrames_ = 0;
    return true;
}

std::int64_t RecordingCore::conversionLagNs(double deviceRate) const {
    // The module's tap converts with the platform's converter, whose lag depends on the rates alone.
    const auto from = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatFloat32, deviceRate, 1, false);
    const auto to = av::AVAudioFormat::initWithCommonFormat(av::AVAudioPCMFormatInt16, targetRate_, 1, false);
    const auto converter = av::AVAudioConverter::initFromFormat(from, to);
    return converter ? static_cast<std::int64_t>(std::llround(converter->latencyFrames() * 1e9 / targetRate_)) : 0;
}

Cause RecordingCore::causeFor(const ModuleError& error) const {
    Cause cause;
    {
        pell::MutexLock lock(mutex_);
        cause = deviceFailure_;
    }
    if (!cause.empty() || error.code != pell::codeOf(pell::ModuleErrorCode::PermissionDenied)) return cause;
    const auto settings = av::AudioPlatform::shared().settings();
    if (settings.permission == "granted") return cause;
    cause = Cause{kHostErrorDomain, 0, "microphone permission policy: " + settings.permission};
    // An answer remembered in a file that cannot be read is denied: the file is what to fix.
    if (settings.permission == "ask")
        if (const auto problem = av::microphonePermissionStateProblem(settings)) {
            cause.domain = problem->domain();
            cause.code = problem->code();
            cause.text += "; " + problem->localizedDescription();
        }
    return cause;
}

void RecordingCore::failed(const ModuleError& m) noexcept {
    if (closed()) return;
    try {
        ErrorReport report{m.code, m.message, m.subject, causeFor(m)};
        EndReport end{EndReason::Failed, report.text()};
        // The module reports an error only for a start that will deliver nothing: the error and
        // the end are queued together, so that no consumer takes one without the other.
        if (!endQueued_.exchange(true, std::memory_order_acq_rel)) {
            pell::MutexLock lock(mutex_);
            const std::uint64_t before = framesOffered_.load(std::memory_order_acquire);
            reports_.push_back({before, std::move(report)});
            reports_.push_back({before, std::move(end)});
        }
        closed_.store(true, std::memory_order_release);
        wake();
    } catch (...) {
    }
}

void RecordingCore::deviceOpened(const av::RecordingDevice& device) noexcept {
    try {
        // Worked out here, before capture starts, so the capture thread never builds a converter.
        conversionLagNs_.store(conversionLagNs(device.sampleRate), std::memory_order_release);
        sourceCanWait_.store(device.canWait, std::memory_order_release);
        sourceUnpaced_.store(device.unpaced, std::memory_order_release);
        pell::MutexLock lock(mutex_);
        device_ = device;
        deviceFailure_ = {};
    } catch (...) {
    }
}

void RecordingCore::deviceOpenFailed(const std::string& requested, const kest::NSErrorRef& error) noexcept {
    try {
        Cause cause = fromPlatform(error);
        // A string that names no device gets the names it could have meant.
        if (const std::string hint = hintForUnopenedDevice(requested, cause.code); !hint.empty()) cause.text += "; " + hint;
        pell::MutexLock lock(mutex_);
        device_.reset();
        deviceFailure_ = std::move(cause);
    } catch (...) {
    }
}

void RecordingCore::deviceStartFailed(const av::RecordingDevice&, const kest::NSErrorRef& error) noexcept {
    try {
        pell::MutexLock lock(mutex_);
        deviceFailure_ = fromPlatform(error);
    } catch (...) {
    }
}

void RecordingCore::deviceChanged(const av::RecordingDevice& device, const std::string& why) noexcept {
    // The device taken in its place decides whether frames may wait from now on.
    sourceCanWait_.store(device.canWait, std::memory_order_release);
    sourceUnpaced_.store(device.unpaced, std::memory_order_release);
    try {
        {
            pell::MutexLock lock(mutex_);
            device_ = device;
        }
        post(DeviceReport{fromPlatform(device), why});
    } catch (...) {
    }
}

void RecordingCore::captureGap(std::uint64_t deviceFrames, double deviceRate, av::CaptureGapKind kind, const std::string& why) noexcept {
    if (closed() || deviceFrames == 0) return;
    deviceLosses_.fetch_add(deviceFrames, std::memory_order_release);
    try {
        post(GapReport{deviceFrames, deviceRate, deviceRate > 0 ? 1000.0 * static_cast<double>(deviceFrames) / deviceRate : 0, why,
                       fromPlatform(kind)});
    } catch (...) {
    }
}

void RecordingCore::deviceEnded(av::CaptureEndReason reason, const std::string& why) noexcept {
    if (closed()) return;
    try {
        // On the capture thread after the last frame: the end follows every frame made.
        post(EndReport{reason == av::CaptureEndReason::failed ? EndReason::SourceFailed : EndReason::SourceEnded, why});
        endQueued_.store(true, std::memory_order_release);
    } catch (...) {
    }
}

void RecordingCore::blockCaptured(const av::CapturedBlock& block) noexcept { block_ = block; }

void RecordingCore::close(EndReason reason, const std::string& why) {
    if (!endQueued_.exchange(true, std::memory_order_acq_rel)) post(EndReport{reason, why});
    closed_.store(true, std::memory_order_release);
    wake();
}

std::optional<DropReport> RecordingCore::freshDrops() {
    const std::uint64_t frames = queueDrops_.load(std::memory_order_acquire);
    const std::uint64_t samples = queueDroppedSamples_.load(std::memory_order_relaxed);
    const std::uint64_t device = deviceLosses_.load(std::memory_order_acquire);
    if (frames == reportedQueueDrops_ && device == reportedDeviceLosses_) return std::nullopt;
    DropReport report{frames - reportedQueueDrops_, samples - reportedQueueSamples_, device - reportedDeviceLosses_,
                      frames, samples, device};
    reportedQueueDrops_ = frames;
    reportedQueueSamples_ = samples;
    reportedDeviceLosses_ = device;
    return report;
}

std::optional<Report> RecordingCore::take(bool withFrames, bool mayStartBatch) {
    const TakingScope scope(taking_);
    if (endDelivered_) return std::nullopt;
    // A new batch, or a wake-up of a consumer holding frames back, first hears of what was lost.
    if (mayStartBatch && (batchLeft_ == 0 || !withFrames)) {
        if (batchLeft_ == 0) batchLeft_ = frames_.size();
        if (auto drops = freshDrops()) return Report(std::move(*drops));
    }
    const Frame* frame = withFrames && batchLeft_ > 0 ? frames_.peek() : nullptr;
    bool endIsNext = false;
    {
        pell::MutexLock lock(mutex_);
        if (!reports_.empty()) {
            const Queued& first = reports_.front();
            if (const auto* end = std::get_if<EndReport>(&first.report)) {
                // The end only once the frames made before it are out. Held-back frames of a
                // stopped or failed recording are dropped behind it; those of a source that ran
                // out are its last audio, and the end waits for them.
                const bool sourceEnd = end->reason == EndReason::SourceEnded || end->reason == EndReason::SourceFailed;
                endIsNext = frames_.size() == 0 || (!withFrames && !sourceEnd);
            } else if (!frame || first.framesBefore <= frame->index) {
                Report report = std::move(reports_.front().report);
                reports_.pop_front();
                return report;
            }
        }
    }
    if (endIsNext) {
        if (auto drops = freshDrops()) return Report(std::move(*drops));
        pell::MutexLock lock(mutex_);
        Report report = std::move(reports_.front().report);
        reports_.pop_front();
        endDelivered_ = true;
        return report;
    }
    if (!frame) return std::nullopt;
    auto taken = frames_.tryPop();
    --batchLeft_;
    delivered_.fetch_add(1, std::memory_order_relaxed);
    samplesDelivered_.fetch_add(taken->sampleCount(), std::memory_order_relaxed);
    bytesDelivered_.fetch_add(taken->bytes, std::memory_order_relaxed);
    return Report(std::move(*taken));
}

std::chrono::steady_clock::time_point RecordingCore::deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
    return timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
}

std::optional<Report> RecordingCore::next(std::chrono::milliseconds timeout) {
    // Waits of at most an hour each: the wait adds what is left to the clock, too.
    constexpr std::chrono::steady_clock::duration kLongestWait = std::chrono::hours(1);
    const auto deadline = deadlineAfter(timeout);
    for (;;) {
        const std::uint32_t seen = ready_.current();
        if (auto report = take(true, true)) return report;
        if (endDelivered_) return std::nullopt;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return take(true, true);
        ready_.waitPastFor(seen, std::min(left, kLongestWait));
    }
}

void RecordingCore::recycle(std::shared_ptr<const void> owner) noexcept {
    // Full: the consumer frees it itself.
    if (owner) spent_.tryPush(std::move(owner), false);
}

void RecordingCore::discardFrames() {
    while (frames_.tryPop()) {
    }
    batchLeft_ = 0;
}

RecordingStats RecordingCore::stats() const {
    RecordingStats s;
    s.framesDelivered = delivered_.load(std::memory_order_relaxed);
    s.samplesDelivered = samplesDelivered_.load(std::memory_order_relaxed);
    s.bytesDelivered = bytesDelivered_.load(std::memory_order_relaxed);
    s.framesDropped = queueDrops_.load(std::memory_order_relaxed);
    s.samplesDropped = queueDroppedSamples_.load(std::memory_order_relaxed);
    s.deviceFramesLost = deviceLosses_.load(std::memory_order_relaxed);
    s.queued = frames_.size();
    s.mostQueued = frames_.mostHeld();
    s.queueCapacity = frames_.capacity();
    return s;
}

std::optional<StartReport> RecordingCore::startReport() const {
    pell::MutexLock lock(mutex_);
    return start_;
}

}  // namespace pell::host
