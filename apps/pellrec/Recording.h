#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventLog.h"
#include "FrameWriter.h"
#include "Terminal.h"
#include "Wakeup.h"
#include "pell/host/Module.h"
#include "pell/ThreadSafety.h"
#include "pell/host/Recording.h"

// One run's recording on the host library: the reports it takes, passed to the writer, the events
// file and the terminal, and what the run has learned from them for its summary and exit status.
namespace pellrec {

// A stall of the capture thread once a frame has gone on, for tests of what a slow host loses;
// a run may have several.
struct FrameStall {
    std::uint64_t frameIndex = 0;
    std::chrono::milliseconds duration{0};
};

// What was lost on the way, by where it was lost.
struct Losses {
    std::uint64_t queueFrames = 0;   // module frames that found the recording's queue full
    std::uint64_t queueSamples = 0;
    std::uint64_t captureFrames = 0;  // device frames the capture ring had no room for
    double captureMilliseconds = 0;
};

// Device time that went uncaptured for any reason (a lost device included), and the devices that
// took over.
struct Interruptions {
    std::uint64_t gaps = 0;
    std::uint64_t gapFrames = 0;
    double gapMilliseconds = 0;
    std::uint64_t deviceChanges = 0;
    std::optional<pell::host::DeviceReport> lastChange;
};

// How often the recording wakes the writer for frames (RecordingOptions::wakeSamples).
struct Waking {
    std::uint64_t samples = 0;  // 0: for every frame
    std::optional<std::uint64_t> everyFrameFrom;  // the duration: every frame from there on
    std::uint64_t unpacedSamples = 0;  // for a source on no clock: 0 as samples
};

// Threads: the writer thread takes the reports (deliverReady, as the writer's feed): the frames
// go to the writer, the rest to the events, the terminal and the counts, and each of those posts
// the run's wakeup, so that the main loop wakes for what it must act on and never for frames.
// Once the writer has ended, the main thread takes what is left (takeRemaining). What the reports
// said may be read on any thread; stop may come from any thread. Nothing here runs on the capture
// thread but the test stalls.
class Recording final : public FrameFeed {
public:
    struct Outputs {
        std::shared_ptr<Terminal> terminal;
        std::shared_ptr<FrameWriter> writer;
        std::shared_ptr<EventLog> events;  // may be null
    };

    // Starts the module's recording from the platform's settings' device at the module's rate,
    // and the writer on it. wakeup is posted whenever a report other than a frame has been
    // taken. queueFrames: what the recording holds for a writer that is behind. An error says
    // why the module would not start.
    static pell::host::Result<std::unique_ptr<Recording>> start(const pell::host::Module& module, Outputs outputs,
                                                                std::shared_ptr<Wakeup> wakeup, std::size_t queueFrames,
                                                                Waking waking, std::vector<FrameStall> stalls = {});
    // Finishes the writer first: it takes its frames from here.
    ~Recording() override;

    // FrameFeed, on the writer thread: hands the frames that are ready to take (a source that
    // can wait is held back while they wait; a live one's frames are dropped and counted once
    // the recording's queue is full), and tells the rest to the events, the terminal and the counts.
    void deliverReady(const std::function<void(const Frame&)>& take, bool frames) override;
    // The main thread, once the writer has ended: the reports left (the stop's last counts, the
    // end); frames still queued are not written.
    void takeRemaining();
    // Any thread: ends the recording; once it returns no frame is captured for it. The reports
    // made before stay to be taken.
    void stop() { recording_.stop(); }

    // Any thread.
    bool hasStarted() const;
    bool hasFailed() const;
    std::optional<pell::host::StartReport> startReport() const;
    std::optional<pell::host::ErrorReport> error() const;
    // The source's end (ran out, or failed), once taken.
    std::optional<pell::host::EndReport> sourceEnd() const;
    // What was lost, as the reports taken told it, and as the recording counts it where the
    // count is ahead (frames dropped after the writer stopped taking reports).
    Losses losses() const;
    Interruptions interruptions() const;
    // The device recorded from last: empty and 0 until one was opened.
    std::string deviceDescription() const;
    double hardwareRate() const;
    // Frames the recording holds that nobody has taken yet.
    std::size_t queuedFrames() const { return recording_.stats().queued; }

private:
    Recording(pell::host::Recording recording, Outputs outputs, std::shared_ptr<Wakeup> wakeup)
        : recording_(std::move(recording)), out_(std::move(outputs)), wakeup_(std::move(wakeup)) {}

    void started(const pell::host::StartReport& report);
    void frame(const pell::host::Frame& frame, const std::function<void(const Frame&)>& take) const;
    void failed(const pell::host::ErrorReport& report);
    void dropped(const pell::host::DropReport& report);
    void gap(const pell::host::GapReport& report);
    void deviceChanged(const pell::host::DeviceReport& report);
    void ended(const pell::host::EndReport& report);
    // The taking thread: seconds from the start report to t, a time on the frames' clock.
    double sinceStart(std::int64_t steadyNs) const;
    double secondsSinceStart() const;

    pell::host::Recording recording_;
    const Outputs out_;
    const std::shared_ptr<Wakeup> wakeup_;
    // The taking thread's: when the start report was made, on the frames' clock.
    std::optional<std::int64_t> startNs_;

    mutable pell::Mutex mutex_;  // what the reports said, for the main loop
    std::optional<pell::host::StartReport> start_ PELL_GUARDED_BY(mutex_);
    std::optional<pell::host::ErrorReport> error_ PELL_GUARDED_BY(mutex_);
    std::optional<pell::host::EndReport> sourceEnd_ PELL_GUARDED_BY(mutex_);
    Losses losses_ PELL_GUARDED_BY(mutex_);
    Interruptions interruptions_ PELL_GUARDED_BY(mutex_);
    std::string deviceDescription_ PELL_GUARDED_BY(mutex_);
    double hardwareRate_ PELL_GUARDED_BY(mutex_) = 0;
};

// The error line the user sees: pellrec's English for the code, the module's message quoted, and
// the platform's reason when one is known.
std::string errorLine(const pell::host::ErrorReport& report);

}  // namespace pellrec
