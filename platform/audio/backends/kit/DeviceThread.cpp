/*
 * Runs one body at a time on its own thread and lets other threads stop, join and restart it.
 * start joins the previous run, then gives the new one its own stop flag and records its thread id
 * while the body runs. start and join compare that id with the caller's, so that neither waits for
 * itself.
 */
#include "kit/DeviceThread.h"

#include <utility>

#include "av/AudioPlatformErrors.h"
#include "av/config/AudioPlatform.h"

namespace av::backend {

DeviceThread::~DeviceThread() {
    pell::MutexLock lock(mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

kest::NSErrorRef DeviceThread::start(const std::string& purpose, Body body) {
    if (onThread()) return makeAudioError(AudioErrorCode::AlreadyStarted, "the " + purpose + " thread cannot restart itself");
    join();
    // A fresh flag for each run keeps an earlier stop request from ending the new one.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    pell::MutexLock lock(mutex_);
    // A thread that ended its body on its own, and was never joined since.
    if (thread_.joinable()) thread_.join();
    auto started = AudioPlatform::shared().startThread(purpose, [id = runningId_, stop, body = std::move(body)] {
        id->store(std::this_thread::get_id());
        body(*stop);
        id->store(std::thread::id{});
    });
    if (!started.ok()) return started.error();
    thread_ = std::move(started).value();
    stop_ = std::move(stop);
    return nullptr;
}

void DeviceThread::requestStop() noexcept {
    pell::MutexLock lock(mutex_);
    if (stop_) stop_->store(true);
}

bool DeviceThread::stopRequested() const noexcept {
    pell::MutexLock lock(mutex_);
    return stop_ && stop_->load();
}

bool DeviceThread::join() noexcept {
    // By the run's own record, not thread_: another join may have taken thread_ out already.
    if (onThread()) return false;
    pell::MutexLock lock(mutex_);
    if (joining_) {
        lock.wait(joined_, [this] {
            mutex_.assertHeld();
            return !joining_;
        });
        return true;
    }
    if (!thread_.joinable()) return true;
    // Taken out under the lock, the handle has one joiner, and later callers wait on joined_. The
    // lock is free during the join, so requestStop still gets through.
    std::thread ending = std::move(thread_);
    joining_ = true;
    lock.unlock();
    ending.join();
    lock.lock();
    joining_ = false;
    joined_.notify_all();
    return true;
}

}  // namespace av::backend
