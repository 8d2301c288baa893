#include "Signals.h"

#include <pthread.h>
#include <signal.h>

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

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace pellrec
