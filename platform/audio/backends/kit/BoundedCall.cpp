#include "kit/BoundedCall.h"

#include <condition_variable>
#include <memory>
#include <utility>

#include "av/config/AudioPlatform.h"
#include "pell/ThreadSafety.h"

namespace av::backend {

namespace {

// Whichever of the caller and the call's thread comes second decides: the caller, finding the
// body done, takes its result; the thread, finding the caller gone, undoes it.
struct Rendezvous {
    pell::Mutex mutex;
    std::condition_variable done;
    bool returned PELL_GUARDED_BY(mutex) = false;
    bool abandoned PELL_GUARDED_BY(mutex) = false;
};

}  // namespace

CallEnd callWithin(const std::string& purpose, std::chrono::milliseconds limit, std::function<void()> body, std::function<void()> undo) {
    auto meeting = std::make_shared<Rendezvous>();
    auto thread = AudioPlatform::shared().startThread(purpose, [meeting, body = std::move(body), undo = std::move(undo)] {
        body();
        bool late = false;
        {
            pell::MutexLock lock(meeting->mutex);
            meeting->returned = true;
            late = meeting->abandoned;
        }
        meeting->done.notify_all();
        if (late && undo) undo();
    });
    if (!thread.ok()) return CallEnd::NoThread;
    thread->detach();
    pell::MutexLock lock(meeting->mutex);
    const bool returned = lock.waitFor(meeting->done, limit, [&meeting] {
        meeting->mutex.assertHeld();
        return meeting->returned;
    });
    if (returned) return CallEnd::Returned;
    meeting->abandoned = true;
    return CallEnd::TimedOut;
}

}  // namespace av::backend
