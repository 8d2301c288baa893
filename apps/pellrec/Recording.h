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

// Threads: the run's main loop takes the reports (takeReports) and reads what they said; stop may
// come from any thread. Nothing here runs on the capture thread but the test stalls.
class Recording {
public:
    struct Outputs {
        std::shared_ptr<Terminal> terminal;
        std::shared_ptr<FrameWriter> writer;
        std::shared_ptr<EventLog> events;  // may be null
    };

    // Starts the module's recording from the platform's settings' device at the module's rate.
    // wakeup is posted whenever a report is ready, and by the writer when it has room again.
    // queueFrames: what the recording holds for a writer that is full. An error says why the
    // module would not start.
    static pell::host::Result<std::unique_ptr<Recording>> start(const pell::host::Module& module, Outputs outputs,
                                                                std::shared_ptr<Wakeup> wakeup, std::size_t queueFrames,
                                                                std::vector<FrameStall> stalls = {});

    // Main loop: hands the frames that are ready to the writer while it has room (a source that
    // can wait is held back meanwhile; a live one's frames are dropped and counted once the
    // recording's queue is full too), and tells the rest to the events, the terminal and the counts.
    void takeReports();
    // Any thread: ends the recording; once it returns no frame is captured for it. The reports
    // made before stay to be taken.
    void stop() { recording_.stop(); }

    bool hasStarted() const { return start_.has_value(); }
    bool hasFailed() const { return error_.has_value(); }
    const std::optional<pell::host::StartReport>& startReport() const { return start_; }
    const std::optional<pell::host::ErrorReport>& error() const { return error_; }
    // The source's end (ran out, or failed), once taken.
    const std::optional<pell::host::EndReport>& sourceEnd() const { return sourceEnd_; }
    // Seconds from the start report until now; 0 before it.
    double secondsSinceStart() const;

    const Losses& losses() const { return losses_; }
    const Interruptions& interruptions() const { return interruptions_; }
    // The device recorded from last: empty and 0 until one was opened.
    const std::string& deviceDescription() const { return deviceDescription_; }
    double hardwareRate() const { return hardwareRate_; }

private:
    Recording(pell::host::Recording recording, Outputs outputs) : recording_(std::move(recording)), out_(std::move(outputs)) {}

    void started(const pell::host::StartReport& report);
    void frame(const pell::host::Frame& frame);
    void failed(const pell::host::ErrorReport& report);
    void dropped(const pell::host::DropReport& report);
    void gap(const pell::host::GapReport& report);
    void deviceChanged(const pell::host::DeviceReport& report);
    void ended(const pell::host::EndReport& report);
    // Seconds from the start report to t, a time on the frames' clock.
    double sinceStart(std::int64_t steadyNs) const;

    pell::host::Recording recording_;
    const Outputs out_;
    std::optional<pell::host::StartReport> start_;
    std::optional<pell::host::ErrorReport> error_;
    std::optional<pell::host::EndReport> sourceEnd_;
    Losses losses_;
    Interruptions interruptions_;
    std::string deviceDescription_;
    double hardwareRate_ = 0;
};

// The error line the user sees: pellrec's English for the code, the module's message quoted, and
// the platform's reason when one is known.
std::string errorLine(const pell::host::ErrorReport& report);

}  // namespace pellrec
