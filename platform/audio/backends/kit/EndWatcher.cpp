/*
 * Carries a device's end, and notices before it, from the thread that sees them to callbacks on a
 * separate watcher thread. report and notify only set state under mutex_ and wake the watcher;
 * watch reads that state in a loop and releases the lock for every callback. A stop that watch
 * finds on leaving its loop suppresses onEnd.
 */
#include "kit/EndWatcher.h"

#include <utility>

namespace av::backend {

kest::NSErrorRef EndWatcher::start(const std::string& purpose, OnEnd onEnd, Poll poll, std::chrono::milliseconds pollInterval) {
    return run(purpose, std::move(onEnd), {}, std::move(poll), pollInterval);
}

kest::NSErrorRef EndWatcher::start(const std::string& purpose, OnEnd onEnd, OnNotice onNotice) {
    return run(purpose, std::move(onEnd), std::move(onNotice), {}, std::chrono::milliseconds(0));
}

kest::NSErrorRef EndWatcher::run(const std::string& purpose, OnEnd onEnd, OnNotice onNotice, Poll poll,
                                 std::chrono::milliseconds pollInterval) {
    // The previous run's watcher ends before this run's state is reset under it.
    stop();
    {
        pell::MutexLock lock(mutex_);
        stopped_ = false;
        reason_.clear();
        noticePending_ = false;
    }
    return thread_.start(purpose, [this, onEnd = std::move(onEnd), onNotice = std::move(onNotice), poll = std::move(poll),
                                   pollInterval](const std::atomic<bool>& stopRequested) {
        watch(stopRequested, onEnd, onNotice, poll, pollInterval);
    });
}

void EndWatcher::notify() {
    {
        pell::MutexLock lock(mutex_);
        if (stopped_ || !reason_.empty()) return;
        noticePending_ = true;
    }
    wake_.notify_all();
}

void EndWatcher::report(std::string reason) {
    {
        pell::MutexLock lock(mutex_);
        if (!reason_.empty()) return;
        reason_ = std::move(reason);
    }
    wake_.notify_all();
}

void EndWatcher::stop() noexcept {
    thread_.requestStop();
    {
        pell::MutexLock lock(mutex_);
        // Set under the lock, so the watcher cannot check stopped_, miss the change and then sleep
        // through the wake-up below.
        stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void EndWatcher::watch(const std::atomic<bool>& stopRequested, const OnEnd& onEnd, const OnNotice& onNotice, const Poll& poll,
                       std::chrono::milliseconds interval) {
    std::string reason;
    {
        pell::MutexLock lock(mutex_);
        while (!stopped_ && !stopRequested.load() && reason_.empty()) {
            if (noticePending_) {
                noticePending_ = false;
                if (!onNotice) continue;
                lock.unlock();
                onNotice();
                lock.lock();
                continue;
            }
            if (!poll) {
                lock.wait(wake_);
                continue;
            }
            lock.waitFor(wake_, interval);
            // After a report or a stop there is nothing left to poll for. A notice also ends the
            // wait early, but is made on the next round, after this poll.
            if (!reason_.empty() || stopped_) break;
            lock.unlock();
            std::string polled = poll();
            lock.lock();
            // A reason reported while poll ran unlocked came first and is kept.
            if (!polled.empty() && reason_.empty()) reason_ = std::move(polled);
        }
        // Checked before the reason is used, so a stop wins even over an end already noted.
        if (stopped_ || stopRequested.load()) return;
        reason = reason_;
    }
    onEnd(reason);
}

}  // namespace av::backend
