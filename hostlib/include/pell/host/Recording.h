#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "pell/host/Reports.h"

namespace pell::host {

class RecordingCore;

// Push-style handlers for Recording::deliverReady; any may be empty.
struct ReportHandlers {
    std::function<void(const StartReport&)> onStart;
    std::function<void(const Frame&)> onFrame;
    std::function<void(const ErrorReport&)> onError;
    std::function<void(const DropReport&)> onDrop;
    std::function<void(const GapReport&)> onGap;
    std::function<void(const DeviceReport&)> onDevice;
    std::function<void(const EndReport&)> onEnd;
};

// What a recording has delivered and lost so far.
struct RecordingStats {
    std::uint64_t framesDelivered = 0;
    std::uint64_t samplesDelivered = 0;
    std::uint64_t bytesDelivered = 0;
    std::uint64_t framesDropped = 0;     // module frames that found the queue full
    std::uint64_t samplesDropped = 0;
    std::uint64_t deviceFramesLost = 0;  // device frames lost before the module (ring overflow, gaps)
    std::size_t queued = 0;
    std::size_t mostQueued = 0;
    std::size_t queueCapacity = 0;
};

// One recording, from Module::record until its EndReport.
//
// Reports come in this order: one StartReport (unless the start failed before the module made
// one), Frames, DropReports, GapReports and DeviceReports as they happen, an ErrorReport when the
// start failed, and last one EndReport. Every recording ends with an EndReport: stopped, its
// source ended or failed, or its start failed. A DropReport comes at most once per batch of
// reports taken (a deliverReady call, or the reports next() finds ready after a wait), and a
// last one before the EndReport when anything was lost since.
//
// Threads:
// - The capture thread puts frames in a bounded queue and never waits for the host: a full
//   queue drops the frame and counts it. Start and error reports come from the module's
//   permission-answer or caller's thread, device reports from platform threads; all of them
//   wait in the recording until the host takes them.
// - The host takes reports on one thread at a time (next, tryNext or deliverReady): the
//   handlers of deliverReady run on that thread, never on a platform thread.
// - stop() and stats() may be called on any thread, also from a handler; not from a
//   FrameProcessor (the capture thread), where a stop would wait for itself.
// Once stop() returns, no capture-thread call for this recording runs or follows: the queue
// holds what was captured before, then the last DropReport and the EndReport. Destroying the
// Recording stops it.
class Recording {
public:
    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    ~Recording();

    // The next report, waiting up to timeout (milliseconds::max(): as long as it takes); nothing
    // when none came in time, or once the EndReport has been taken.
    std::optional<Report> next(std::chrono::milliseconds timeout);
    // The next report if one is ready now. frames false takes only the other reports, jumping
    // ahead of frames still queued (for a host that has paused the frames); only the end of a
    // source that ran out or failed waits for the frames before it, its last audio.
    std::optional<Report> tryNext(bool frames = true);
    // Frames only: the next frame within timeout; the other reports are passed to handlers (which may be null).
    std::optional<Frame> nextFrame(std::chrono::milliseconds timeout, const ReportHandlers* handlers = nullptr);
    // Hands what is ready now (one batch) to handlers, in order; frames false holds the frames
    // back. False once the EndReport has been delivered.
    bool deliverReady(const ReportHandlers& handlers, bool frames = true);
    // The same, asking framesWanted before each report whether frames may come (a host whose
    // handlers pause the frames part way).
    bool deliverReady(const ReportHandlers& handlers, const std::function<bool()>& framesWanted);

    // Ends the recording (see above). Idempotent.
    void stop();
    // The consumer's thread, also from inside a handler: drops the frames still queued; the
    // reports after them stay.
    void discardFrames();
    bool ended() const;  // the EndReport has been queued
    RecordingStats stats() const;
    // The start report, once the module has made it.
    std::optional<StartReport> startReport() const;

private:
    friend class Module;
    explicit Recording(std::shared_ptr<RecordingCore> core);
    std::shared_ptr<RecordingCore> core_;
};

}  // namespace pell::host
