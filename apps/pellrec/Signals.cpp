#include "Signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pellrec {

namespace {
sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

void StopSignals::block() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit (ulimit -f) a write fails with EFBIG instead of killing the process,
    // so the file is finalised at the limit.
    ::signal(SIGXFSZ, SIG_IGN);
}

int StopSignals::wait(std::chrono::milliseconds timeout) {
    const sigset_t set = stopSet();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count())};
    for (;;) {
        const int signal = sigtimedwait(&set, nullptr, &limit);
        if (signal > 0) return signal;
        if (errno != EINTR) return 0;
    }
}

int StopSignals::wait(const Wakeup& wakeup, std::optional<std::chrono::milliseconds> timeout) {
    // Made once the signals are blocked, which block() does first thing in main.
    static const int signals = [] {
        const sigset_t set = stopSet();
        return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }();
    // Without descriptors to sleep on, a wake-up is noticed on a short timer instead.
    constexpr std::chrono::milliseconds kFallbackTick{50};
    if (signals < 0 || wakeup.fd() < 0) return wait(timeout ? std::min(*timeout, kFallbackTick) : kFallbackTick);

    pollfd fds[2] = {{signals, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    while (::poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1) < 0 && errno == EINTR) {
    }
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    return 0;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace pellrec
