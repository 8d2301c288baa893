#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>

#include "kit/DeviceThread.h"
#include "kest/NSError.h"
#include "pell/ThreadSafety.h"

namespace av::backend {

// The thread that tells a device's sink of the device's end. A library's own threads (libpulse's
// main loop, PortAudio's callback thread) must not call into the engine, so they only note the
// end here, and the watcher, a thread that may block, makes the call: once a run, or never when
// the device is stopped first.
//
// Threads: start and stop from any thread, the watcher's own (inside onEnd) included; report
// from any thread that may take a lock; poll runs on the watcher.
class EndWatcher {
public:
    // Called on the watcher with the end's reason.
    using OnEnd = std::function<void(const std::string& reason)>;
    // Looked at every poll interval, for a library that can only set a flag from its callback:
    // the end's reason, or empty while the device runs.
    using Poll = std::function<std::string()>;
    // Called on the watcher after notify(), before any end: something the device's library noted
    // that the sink should hear of from a thread that may block. Notices that come while one is
    // made are made once more, not once each.
    using OnNotice = std::function<void()>;

    // Starts watching; the error when no watcher thread can be made.
    kest::NSErrorRef start(const std::string& purpose, OnEnd onEnd, Poll poll = {},
                           std::chrono::milliseconds pollInterval = std::chrono::milliseconds(50));
    // As start, with notices.
    kest::NSErrorRef start(const std::string& purpose, OnEnd onEnd, OnNotice onNotice);
    // Wakes the watcher for an onNotice call; nothing once the device ended or was stopped.
    void notify();
    // The device ended: the first reason of a run wins, later ones are ignored.
    void report(std::string reason);
    // Ends the watch without an onEnd call (unless one is already running) and joins the watcher;
    // from inside onEnd it leaves the join to the next start or the destructor.
    void stop() noexcept;
    bool onWatcher() const noexcept { return thread_.onThread(); }

private:
    kest::NSErrorRef run(const std::string& purpose, OnEnd onEnd, OnNotice onNotice, Poll poll, std::chrono::milliseconds pollInterval);
    void watch(const std::atomic<bool>& stopRequested, const OnEnd& onEnd, const OnNotice& onNotice, const Poll& poll,
               std::chrono::milliseconds interval);

    pell::Mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ PELL_GUARDED_BY(mutex_) = false;
    std::string reason_ PELL_GUARDED_BY(mutex_);
    bool noticePending_ PELL_GUARDED_BY(mutex_) = false;
    DeviceThread thread_;
};

}  // namespace av::backend
