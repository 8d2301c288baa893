#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceWatch.h"
#include "EventLog.h"
#include "FrameWriter.h"
#include "ScriptHandles.h"
#include "Terminal.h"
#include "Wakeup.h"
#include "pell/ThreadSafety.h"

// One recording's handles: what the module reports, passed to the writer, the events file and
// the terminal. The module may report after the run has ended (a permission answer that comes
// after a stop), so the recording shares ownership of everything it reports to, and a closed
// recording passes nothing on.
namespace pellrec {

// A stall of onFrame at one frame, for tests of what a slow host loses; a run may have several.
struct FrameStall {
    std::uint64_t frameIndex = 0;
    std::chrono::milliseconds duration{0};
};

// The platform's count of capture frames lost so far, the process's engines all together.
std::uint64_t captureLosses();

class Recording final : public RecordingListener {
public:
    // wakeup is posted when the module reports an error and when a frame finds something lost
    // (the writer's queue full, or the engine's own count of lost frames moved).
    Recording(std::shared_ptr<Terminal> terminal, std::shared_ptr<FrameWriter> writer, std::shared_ptr<EventLog> events,
              std::shared_ptr<DeviceWatch> watch, std::shared_ptr<Wakeup> wakeup, std::string permissionPolicy,
              std::vector<FrameStall> stalls = {});

    void started(const StartReport& report) override;
    void frame(std::shared_ptr<const kest::ByteArray> pcm) noexcept override;
    void failed(const ErrorReport& report) override;
    void other(const std::string& handle) override;

    // Reports from now on are ignored.
    void close() { closed_.store(true); }

    bool hasStarted() const { return started_.load(std::memory_order_acquire); }
    bool hasFailed() const { return failed_.load(std::memory_order_acquire); }
    std::optional<StartReport> startReport() const;
    // Seconds from the start report until now; 0 before it.
    double secondsSinceStart() const;
    std::optional<ErrorReport> error() const;

private:
    std::string reasonFor(const ErrorReport& report) const;

    const std::shared_ptr<Terminal> terminal_;
    const std::shared_ptr<FrameWriter> writer_;
    const std::shared_ptr<EventLog> events_;
    const std::shared_ptr<DeviceWatch> watch_;
    const std::shared_ptr<Wakeup> wakeup_;
    const std::string permissionPolicy_;
    const std::vector<FrameStall> stalls_;
    std::uint64_t framesSeen_ = 0;  // capture thread only
    std::uint64_t captureLossesSeen_ = captureLosses();  // capture thread only, after construction

    std::atomic<bool> closed_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::chrono::steady_clock::rep> startedAt_{0};
    mutable pell::Mutex mutex_;
    std::optional<StartReport> start_ PELL_GUARDED_BY(mutex_);
    std::optional<ErrorReport> error_ PELL_GUARDED_BY(mutex_);
};

// The error line the user sees, with the platform's reason when one is known.
std::string errorLine(const ErrorReport& report, const std::string& reason);

}  // namespace pellrec
