#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace pell {

// A wake-up that a real-time thread can give without ever blocking: a counter that one waiter
// sleeps on with a futex. post() is an atomic increment, plus a futex wake only while the waiter
// sleeps; no lock is involved on either side, so the poster can never wait for the waiter.
//
// The waiter reads current(), checks its condition, and if it does not hold calls waitPast()
// with what it read: a post made after the read ends the wait at once, so none is lost.
class WakeSignal {
public:
    std::uint32_t current() const noexcept { return count_.load(std::memory_order_acquire); }

    // Any thread, the real-time callback included.
    void post() noexcept {
        count_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) futex(FUTEX_WAKE_PRIVATE, INT32_MAX);
    }

    // Sleeps until a post made after current() returned seen.
    void waitPast(std::uint32_t seen) noexcept {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        // The kernel sleeps only if the count still is seen, so a post between the load and the
        // sleep is not missed; EINTR and spurious wake-ups only go round again.
        while (count_.load(std::memory_order_seq_cst) == seen) futex(FUTEX_WAIT_PRIVATE, seen);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }

    // As waitPast, for at most timeout: false when it passed with no post.
    bool waitPastFor(std::uint32_t seen, std::chrono::nanoseconds timeout) noexcept {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        bool posted = true;
        while (count_.load(std::memory_order_seq_cst) == seen) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                posted = false;
                break;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec relative{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
        }
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return posted;
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);

    void futex(int op, std::uint32_t value) noexcept {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), op, value, nullptr, nullptr, 0);
    }

    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace pell
