#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Threading contracts that check themselves in contract-checking builds (debug and sanitizer
// builds define PELL_CHECK_CONTRACTS): which thread may run a piece of code, and what a thread
// inside a device callback may not do. Release builds compile every check to nothing.
namespace pell::contracts {

#if PELL_CHECK_CONTRACTS
inline constexpr bool kChecked = true;
// Whether this thread is inside a device callback. One variable for the process: the inline
// definition is shared by every library that includes this header.
inline thread_local bool tInDeviceCallback = false;
#else
inline constexpr bool kChecked = false;
#endif

[[noreturn]] inline void fail(const char* what, const char* role) noexcept {
    std::fprintf(stderr, "threading contract broken: %s%s%s\n", what, role ? ": " : "", role ? role : "");
    std::abort();
}

// Marks the scope of a device callback on its thread. Inside it the thread may not lock or (where
// the sanitizer runtime lets us see allocations) allocate.
class DeviceCallbackScope {
public:
#if PELL_CHECK_CONTRACTS
    DeviceCallbackScope() noexcept : outer_(tInDeviceCallback) { tInDeviceCallback = true; }
    ~DeviceCallbackScope() { tInDeviceCallback = outer_; }

private:
    bool outer_;
#else
    // Not trivial, so that a scope variable is never reported as unused.
    DeviceCallbackScope() noexcept {}
    ~DeviceCallbackScope() {}
#endif
};

inline bool inDeviceCallback() noexcept {
#if PELL_CHECK_CONTRACTS
    return tInDeviceCallback;
#else
    return false;
#endif
}

inline void checkMayBlock() noexcept {
    if (inDeviceCallback()) fail("a device callback locks a mutex", nullptr);
}

// A role that one thread at a time holds: "the capture thread", "the permission-answer thread".
// The thread that takes the role binds it; code that only that thread may run asserts it.
class ThreadRole {
public:
    explicit constexpr ThreadRole(const char* name) : name_(name) {}

    void bindToCurrentThread() noexcept {
        if constexpr (kChecked) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unbind() noexcept {
        if constexpr (kChecked) owner_.store(std::thread::id{}, std::memory_order_relaxed);
    }
    void assertCurrent() const noexcept {
        if constexpr (kChecked) {
            if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) fail("not on the thread of its role", name_);
        }
    }

private:
    const char* name_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace pell::contracts
