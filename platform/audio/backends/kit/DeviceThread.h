#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kest/NSError.h"
#include "pell/ThreadSafety.h"

namespace av::backend {

// One thread of a device or of the engine, run after run: a pacing thread, an end watcher, the
// engine's capture thread. Every run starts through AudioPlatform::startThread, so a thread that
// cannot be made is an error value (and a test's thread starter can make it one), and each run
// has a stop flag of its own that the body is given.
//
// Joining is the one subtle part, and it is written here once: the owner's stop may be called
// from inside the thread itself (a tap or a sink call that stops the recording), where a join
// would wait for itself. There join() defers: the thread ends on its own once its body returns,
// and the next start or the destructor joins it. Two joins from two threads both wait for the end.
//
// Threads: every method may be called from any thread, the run's own included; none but start
// holds the internal lock while calling out, and start only to make the thread.
class DeviceThread {
public:
    using Body = std::function<void(const std::atomic<bool>& stopRequested)>;

    DeviceThread() = default;
    // Joins the last run; on that run's own thread it is left to end by itself (detached).
    ~DeviceThread();
    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;

    // Joins a run that has ended or was asked to stop, then starts body on a new platform thread
    // named after purpose. Nothing on success; NoThread when no thread can be made, AlreadyStarted
    // when called on the current run's own thread (it cannot wait for itself to end).
    kest::NSErrorRef start(const std::string& purpose, Body body);
    // Raises the current run's stop flag; the body sees it and returns. Never blocks.
    void requestStop() noexcept;
    bool stopRequested() const noexcept;
    // Waits until the current run has ended. On the run's own thread it returns false at once and
    // leaves the join to the next start or the destructor.
    bool join() noexcept;
    // Whether the caller is the current run's thread.
    bool onThread() const noexcept { return std::this_thread::get_id() == runningId_->load(); }

private:
    mutable pell::Mutex mutex_;
    std::condition_variable joined_;
    std::thread thread_ PELL_GUARDED_BY(mutex_);
    bool joining_ PELL_GUARDED_BY(mutex_) = false;
    std::shared_ptr<std::atomic<bool>> stop_ PELL_GUARDED_BY(mutex_);
    // The run's thread, set before its body runs and cleared after it, so that a body's own
    // calls see it without the lock. Shared with the run: a body may destroy its owner (the last
    // reference dropped from inside a sink call), and the run's last store must not touch it.
    const std::shared_ptr<std::atomic<std::thread::id>> runningId_ = std::make_shared<std::atomic<std::thread::id>>();
};

}  // namespace av::backend
