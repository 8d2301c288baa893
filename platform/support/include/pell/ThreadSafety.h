#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pell/Contracts.h"

// Clang's thread-safety analysis (-Wthread-safety) proves at compile time that every member
// marked PELL_GUARDED_BY(m) is touched only with m held. Other compilers see plain code.
#if defined(__clang__)
#define PELL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELL_THREAD_ANNOTATION(x)
#endif

#define PELL_CAPABILITY(name) PELL_THREAD_ANNOTATION(capability(name))
#define PELL_SCOPED_CAPABILITY PELL_THREAD_ANNOTATION(scoped_lockable)
#define PELL_GUARDED_BY(m) PELL_THREAD_ANNOTATION(guarded_by(m))
#define PELL_PT_GUARDED_BY(m) PELL_THREAD_ANNOTATION(pt_guarded_by(m))
#define PELL_REQUIRES(...) PELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PELL_EXCLUDES(...) PELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PELL_ACQUIRE(...) PELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PELL_RELEASE(...) PELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PELL_TRY_ACQUIRE(...) PELL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PELL_ASSERT_CAPABILITY(m) PELL_THREAD_ANNOTATION(assert_capability(m))
#define PELL_NO_THREAD_SAFETY_ANALYSIS PELL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pell {

// std::mutex, as a capability the analysis can follow. In contract-checking builds locking it on
// a thread inside a device callback aborts.
class PELL_CAPABILITY("mutex") Mutex {
public:
    void lock() PELL_ACQUIRE() {
        contracts::checkMayBlock();
        mutex_.lock();
    }
    void unlock() PELL_RELEASE() { mutex_.unlock(); }
    bool try_lock() PELL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis the mutex is held where it cannot see it: inside a condition variable's
    // predicate, which runs under the lock that wait() was given.
    void assertHeld() const PELL_ASSERT_CAPABILITY(this) {}

    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope; may be released early, and waited on with a condition variable.
class PELL_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) PELL_ACQUIRE(mutex) : lock_(mutex.native(), std::defer_lock) {
        contracts::checkMayBlock();
        lock_.lock();
    }
    ~MutexLock() PELL_RELEASE() = default;

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() PELL_RELEASE() { lock_.unlock(); }
    void lock() PELL_ACQUIRE() {
        contracts::checkMayBlock();
        lock_.lock();
    }

    // Waits on cv; a predicate runs with the mutex held (call mutex.assertHeld() inside it).
    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Rep, class Period>
    std::cv_status waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout) {
        return cv.wait_for(lock_, timeout);
    }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(lock_, deadline);
    }
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate ready) {
        cv.wait(lock_, std::move(ready));
    }
    template <class Rep, class Period, class Predicate>
    bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
        return cv.wait_for(lock_, timeout, std::move(ready));
    }
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
        return cv.wait_until(lock_, deadline, std::move(ready));
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace pell
