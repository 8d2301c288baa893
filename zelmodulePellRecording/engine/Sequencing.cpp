#include "engine/Sequencing.h"

#include <atomic>
#include <condition_variable>
#include <new>

#include "engine/RecorderState.h"
#include "pell/ThreadSafety.h"

namespace pell::sequencing {

namespace {

Mutex mutex;
// Never destroyed: a permission answer still running on its own thread as the process exits
// notifies it after static destructors have run. Made in the library's own storage, so a module
// that is unloaded leaves no allocation behind.
alignas(std::condition_variable) unsigned char settledStorage[sizeof(std::condition_variable)];
std::condition_variable& settled = *new (settledStorage) std::condition_variable;
Ticket lastTicket PELL_GUARDED_BY(mutex) = 0;  // the latest admitted start
std::atomic<Ticket> liveTicket{0};             // written under mutex; 0 once a stop has ended every start
int platformWork PELL_GUARDED_BY(mutex) = 0;   // launches and releases included
int launches PELL_GUARDED_BY(mutex) = 0;
int sessionReleases PELL_GUARDED_BY(mutex) = 0;  // ended starts letting go of the session
bool stopping PELL_GUARDED_BY(mutex) = false;
thread_local bool insideTap = false;

bool busy() PELL_REQUIRES(mutex) { return platformWork > 0 || stopping; }
// Work that may be waiting for a tap call to return: a launch whose engine failed to start joins
// its capture thread, and a stop removes the tap.
bool waitsForTheTap() PELL_REQUIRES(mutex) { return launches > 0 || stopping; }

}  // namespace

// The classes' private constructors, for this file alone.
struct Access {
    static PlatformWork work(PlatformWork::Kind kind = PlatformWork::Kind::Other) PELL_REQUIRES(mutex) {
        ++platformWork;
        launches += kind == PlatformWork::Kind::Launch;
        sessionReleases += kind == PlatformWork::Kind::SessionRelease;
        return PlatformWork(kind);
    }
    static StopTurn stop() { return StopTurn(); }
};

void PlatformWork::end() {
    if (!std::exchange(active_, false)) return;
    {
        MutexLock lock(mutex);
        --platformWork;
        launches -= kind_ == Kind::Launch;
        sessionReleases -= kind_ == Kind::SessionRelease;
    }
    settled.notify_all();
}

std::optional<Admission> admitStart() {
    MutexLock lock(mutex);
    // A session release must be done before this start activates the session.
    lock.wait(settled, [] {
        mutex.assertHeld();
        return sessionReleases == 0;
    });
    if (isRecording() || busy()) return std::nullopt;
    const Ticket ticket = ++lastTicket;
    liveTicket.store(ticket);
    return Admission{ticket, Access::work()};
}

bool startWouldBeRefused() {
    MutexLock lock(mutex);
    // As a start does: a session release under way is waited for, not counted as busy.
    lock.wait(settled, [] {
        mutex.assertHeld();
        return sessionReleases == 0;
    });
    return isRecording() || busy();
}

bool isLive(Ticket ticket) { return liveTicket.load() == ticket; }

void beginRecording(Ticket ticket) {
    MutexLock lock(mutex);
    if (liveTicket.load() == ticket) setIsRecording(true);
}

bool endRecording(Ticket ticket) {
    MutexLock lock(mutex);
    if (liveTicket.load() != ticket) return false;
    liveTicket.store(0);
    setIsRecording(false);
    return true;
}

std::optional<PlatformWork> workWhileLive(Ticket ticket) {
    MutexLock lock(mutex);
    if (liveTicket.load() != ticket) return std::nullopt;
    return Access::work();
}

std::optional<PlatformWork> launchWhileLive(Ticket ticket) {
    MutexLock lock(mutex);
    if (liveTicket.load() != ticket) return std::nullopt;
    return Access::work(PlatformWork::Kind::Launch);
}

std::optional<PlatformWork> workOnEndedStartsSession(Ticket ticket) {
    MutexLock lock(mutex);
    if (lastTicket != ticket) return std::nullopt;
    return Access::work(PlatformWork::Kind::SessionRelease);
}

bool publishEngine(Ticket ticket, std::shared_ptr<av::AVAudioEngine> engine, std::shared_ptr<av::AVAudioInputNode> node) {
    std::shared_ptr<av::AVAudioEngine> earlier;  // dropped unlocked: dropping an engine joins its thread
    MutexLock lock(mutex);
    if (liveTicket.load() != ticket) return false;
    earlier = audioEngine();
    setAudioEngine(std::move(engine));
    setInputNode(std::move(node));
    return true;
}

bool finishLaunch(Ticket ticket, bool started) {
    MutexLock lock(mutex);
    if (liveTicket.load() != ticket) return false;
    setIsRecording(started);
    return true;
}

StopTurn::~StopTurn() {
    if (!active_) return;
    {
        MutexLock lock(mutex);
        setIsRecording(false);
        stopping = false;
    }
    settled.notify_all();
}

std::optional<StopTurn> beginStop() {
    MutexLock lock(mutex);
    if (insideTap && waitsForTheTap()) {
        // That work may be waiting for this very tap call to return; it ends what it holds.
        liveTicket.store(0);
        setIsRecording(false);
        return std::nullopt;
    }
    lock.wait(settled, [] {
        mutex.assertHeld();
        return !busy();
    });
    liveTicket.store(0);
    stopping = true;
    return Access::stop();
}

TapScope::TapScope() { insideTap = true; }
TapScope::~TapScope() { insideTap = false; }

}  // namespace pell::sequencing
