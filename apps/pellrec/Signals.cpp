#include "Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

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

// The first stop signal, in the order they came: pending signals are taken lowest number first,
// so reading them only when the main loop looks would name SIGHUP for INT, TERM, HUP.
std::atomic<int> firstSignal{0};
// Readable once a stop signal has come; -1 until block() made it.
int signalledFds[2] = {-1, -1};

void takeSignals() {
    const sigset_t set = stopSet();
    for (;;) {
        const int signal = sigwaitinfo(&set, nullptr);
        if (signal <= 0) continue;
        int none = 0;
        firstSignal.compare_exchange_strong(none, signal);
        const char byte = 1;
        // Non-blocking: a full pipe is still readable, which is all a waiter needs.
        [[maybe_unused]] const auto written = ::write(signalledFds[1], &byte, 1);
    }
}

int waitFor(int wakeupFd, std::optional<std::chrono::milliseconds> timeout) {
    if (const int signal = firstSignal.load()) return signal;
    pollfd fds[2] = {{signalledFds[0], POLLIN, 0}, {wakeupFd, POLLIN, 0}};
    const nfds_t count = wakeupFd >= 0 ? 2 : 1;
    const int limit = timeout ? static_cast<int>(timeout->count()) : -1;
    while (::poll(fds, count, limit) < 0 && errno == EINTR) {
    }
    return firstSignal.load();
}

}  // namespace

void StopSignals::block() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit (ulimit -f) a write fails with EFBIG instead of killing the process,
    // so the file is finalised at the limit.
    ::signal(SIGXFSZ, SIG_IGN);
    if (::pipe2(signalledFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    try {
        // Started with the signals blocked, so it is the only thread that takes them.
        std::thread(takeSignals).detach();
    } catch (const std::system_error&) {
        ::close(signalledFds[0]);
        ::close(signalledFds[1]);
        signalledFds[0] = signalledFds[1] = -1;
    }
}

int StopSignals::wait(std::chrono::milliseconds timeout) {
    if (signalledFds[0] < 0) {
        // No taker thread: take a pending signal here.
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
    return waitFor(-1, timeout);
}

int StopSignals::wait(const Wakeup& wakeup, std::optional<std::chrono::milliseconds> timeout) {
    // Without descriptors to sleep on, a wake-up is noticed on a short timer instead.
    constexpr std::chrono::milliseconds kFallbackTick{50};
    if (signalledFds[0] < 0 || wakeup.fd() < 0) return wait(timeout ? std::min(*timeout, kFallbackTick) : kFallbackTick);
    return waitFor(wakeup.fd(), timeout);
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
