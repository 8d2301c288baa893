#include "kit/EndWatcher.h"

#include <utility>

namespace av::backend {

kest::NSErrorRef EndWatcher::start(const std::string& purpose, OnEnd onEnd, Poll poll, std::chrono::milliseconds pollInterval) {
    // The previous run's watcher ends before this run's state is reset under it.
    stop();
    {
        pell::MutexLock lock(mutex_);
        stopped_ = false;
        reason_.clear();
    }
    return thread_.start(purpose, [this, onEnd = std::move(onEnd), poll = std::move(poll), pollInterval](const std::atomic<bool>& stopRequested) {
        watch(stopRequested, onEnd, poll, pollInterval);
    });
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
        stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void EndWatcher::watch(const std::atomic<bool>& stopRequested, const OnEnd& onEnd, const Poll& poll, std::chrono::milliseconds interval) {
    std::string reason;
    {
        pell::MutexLock lock(mutex_);
        while (!stopped_ && !stopRequested.load() && reason_.empty()) {
            if (!poll) {
                lock.wait(wake_);
                continue;
            }
            lock.waitFor(wake_, interval);
            if (!reason_.empty() || stopped_) break;
            lock.unlock();
            std::string polled = poll();
            lock.lock();
            if (!polled.empty() && reason_.empty()) reason_ = std::move(polled);
        }
        if (stopped_ || stopRequested.load()) return;
        reason = reason_;
    }
    onEnd(reason);
}

}  // namespace av::backend
