/*
 * Gives the host its handle on one recording, as a thin layer over a shared RecordingCore. Reports
 * are either pulled one by one or handed to callbacks, and on both paths taking the end report
 * also stops the module, which leaves it free for another recording. Reports must be taken by one
 * thread at a time, since the core fails on two consumers at once. A handle that was moved from
 * has no core and behaves as a recording that has ended.
 */
#include "pell/host/Recording.h"

#include "ModuleLibrary.h"
#include "RecordingCore.h"
#include "RecordingControl.h"

namespace pell::host {

namespace {

// A source that ended leaves the module recording until it is told to stop: the host that took
// the end releases it.
void releaseAfter(const std::shared_ptr<RecordingCore>& core, const std::optional<Report>& report) {
    // Runs before the report reaches the host. If the core is closed already, stopRecording
    // returns at once.
    if (report && std::holds_alternative<EndReport>(*report)) stopRecording(core);
}

void dispatch(const ReportHandlers& h, const Report& report) {
    std::visit(
        [&h](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // A report whose handler is empty is dropped silently.
            if constexpr (std::is_same_v<R, StartReport>) { if (h.onStart) h.onStart(r); }
            else if constexpr (std::is_same_v<R, Frame>) { if (h.onFrame) h.onFrame(r); }
            else if constexpr (std::is_same_v<R, ErrorReport>) { if (h.onError) h.onError(r); }
            else if constexpr (std::is_same_v<R, DropReport>) { if (h.onDrop) h.onDrop(r); }
            else if constexpr (std::is_same_v<R, GapReport>) { if (h.onGap) h.onGap(r); }
            else if constexpr (std::is_same_v<R, DeviceReport>) { if (h.onDevice) h.onDevice(r); }
            else if constexpr (std::is_same_v<R, EndReport>) { if (h.onEnd) h.onEnd(r); }
        },
        report);
}

}  // namespace

Recording::Recording(std::shared_ptr<RecordingCore> core) : core_(std::move(core)) {}
Recording::Recording(Recording&&) noexcept = default;

Recording& Recording::operator=(Recording&& other) noexcept {
    if (this != &other) {
        // The old recording must stop before its core is replaced, or this handle could no longer
        // stop it. The self-check keeps an assignment to itself from ending the recording.
        stop();
        core_ = std::move(other.core_);
    }
    return *this;
}

Recording::~Recording() { stop(); }

std::optional<Report> Recording::next(std::chrono::milliseconds timeout) {
    if (!core_) return std::nullopt;
    auto report = core_->next(timeout);
    releaseAfter(core_, report);
    return report;
}

std::optional<Report> Recording::tryNext(bool frames) {
    if (!core_) return std::nullopt;
    auto report = core_->take(frames, true);
    releaseAfter(core_, report);
    return report;
}

std::optional<Frame> Recording::nextFrame(std::chrono::milliseconds timeout, const ReportHandlers* handlers) {
    // Fixed once, so that other reports arriving in between do not extend the wait for a frame.
    const auto deadline = RecordingCore::deadlineAfter(timeout);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Time that has run out becomes 0, which still takes a report that is ready.
        auto report = next(left.count() > 0 ? left : std::chrono::milliseconds(0));
        if (!report) return std::nullopt;
        if (auto* frame = std::get_if<Frame>(&*report)) return std::move(*frame);
        // Without handlers, reports that come before the frame are discarded, the end included.
        if (handlers) dispatch(*handlers, *report);
    }
}

bool Recording::deliverReady(const ReportHandlers& handlers, bool frames) {
    return deliverReady(handlers, [frames] { return frames; });
}

bool Recording::deliverReady(const ReportHandlers& handlers, const std::function<bool()>& framesWanted) {
    if (!core_) return false;
    bool first = true;
    // Only the first take may start a batch, which the core sizes by the frames then queued. With
    // none left over and 3 queued, a fourth arriving during a handler waits for the next call, so
    // a fast source cannot hold the caller here. framesWanted is asked again before each take, so
    // a handler can change the answer midway.
    while (auto report = core_->take(framesWanted(), first)) {
        first = false;
        releaseAfter(core_, report);
        dispatch(handlers, *report);
        // Comes after dispatch because the handler reads data that owner keeps alive. The core
        // then lets the thread that makes frames release the buffer.
        if (auto* frame = std::get_if<Frame>(&*report)) core_->recycle(std::move(frame->owner));
    }
    return !core_->endDelivered();
}

void Recording::stop() {
    if (core_) stopRecording(core_);
}

void Recording::discardFrames() {
    if (core_) core_->discardFrames();
}

// True once the end is queued, even while frames and the end report still wait to be taken.
bool Recording::ended() const { return !core_ || core_->endQueued(); }

RecordingStats Recording::stats() const { return core_ ? core_->stats() : RecordingStats{}; }

std::optional<StartReport> Recording::startReport() const { return core_ ? core_->startReport() : std::nullopt; }

}  // namespace pell::host
