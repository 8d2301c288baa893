// The floor under any wake-up of an event loop from another thread on this machine: one thread
// sleeps in epoll_wait on an eventfd, as libuv's loop does for an async handle, and another,
// paced by a sleep as a capture thread is, writes the eventfd; the time from just before the
// write to the sleeper's return from epoll_wait is one wake-up. Node's thread-safe functions and
// a worker's postMessage go through such a wake-up and then through the loop's own dispatch.
//
//   eventfd_wake [wake-ups, default 10000] [period in ms between them, default 2]
//
// Prints each wake-up's delay in nanoseconds, one a line, sorted (bench/node_binding.js reads them).

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::int64_t monotonicNs() {
    // CLOCK_MONOTONIC, the clock of process.hrtime and of the module's frame times.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    const long periodMs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2;
    if (count < 1 || periodMs < 0) {
        std::fprintf(stderr, "usage: eventfd_wake [wake-ups >= 1] [period in ms >= 0]\n");
        return 2;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest{};
    interest.events = EPOLLIN;
    if (wake < 0 || poll < 0 || epoll_ctl(poll, EPOLL_CTL_ADD, wake, &interest) != 0) {
        std::perror("eventfd_wake");
        return 1;
    }

    std::atomic<std::int64_t> sentAt{0};
    std::thread poster([&] {
        for (long i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
            sentAt.store(monotonicNs(), std::memory_order_release);
            const std::uint64_t one = 1;
            if (write(wake, &one, sizeof one) != sizeof one) std::abort();
        }
    });

    std::vector<std::int64_t> delays;
    delays.reserve(std::size_t(count));
    for (long posted = 0; posted < count;) {
        epoll_event ready{};
        if (epoll_wait(poll, &ready, 1, -1) != 1) continue;
        const std::int64_t wokeAt = monotonicNs();
        std::uint64_t posts = 0;
        if (read(wake, &posts, sizeof posts) != sizeof posts) continue;
        // Posts that came together (the sleeper was late) are one wake-up, timed from the last.
        posted += long(posts);
        // A post stamped after this wake-up began is timed by the wake-up it makes.
        const std::int64_t delay = wokeAt - sentAt.load(std::memory_order_acquire);
        if (delay >= 0) delays.push_back(delay);
    }
    poster.join();
    std::sort(delays.begin(), delays.end());
    for (const std::int64_t d : delays) std::printf("%lld\n", static_cast<long long>(d));
    return 0;
}
