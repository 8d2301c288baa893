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
// What real-time scope this thread is in, or null. One variable for the process: the inline
// definition is shared by every library that includes this header.
inline thread_local const char* tRealTimeScope = nullptr;
#else
inline constexpr bool kChecked = false;
#endif

[[noreturn]] inline void fail(const char* what, const char* role) noexcept {
    std::fprintf(stderr, "threading contract broken: %s%s%s\n", what, role ? ": " : "", role ? role : "");
    std::abort();
}

// Marks a scope on its thread that must not lock or (where the sanitizer runtime lets us see
// allocations) allocate: a device callback, or the capture thread's path from the ring to the tap.
class RealTimeScope {
public:
#if PELL_CHECK_CONTRACTS
    explicit RealTimeScope(const char* name) noexcept : outer_(tRealTimeScope) { tRealTimeScope = name; }
    ~RealTimeScope() { tRealTimeScope = outer_; }
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;

private:
    const char* outer_;
#else
    // Not trivial, so that a scope variable is never reported as unused.
    explicit RealTimeScope(const char*) noexcept {}
    ~RealTimeScope() {}
#endif
};

// The scope of a device callback on its thread.
class DeviceCallbackScope : public RealTimeScope {
public:
    DeviceCallbackScope() noexcept : RealTimeScope("a device callback") {}
};

// The real-time scope this thread is in, or null.
inline const char* realTimeScope() noexcept {
#if PELL_CHECK_CONTRACTS
    return tRealTimeScope;
#else
    return nullptr;
#endif
}

inline bool inDeviceCallback() noexcept { return realTimeScope() != nullptr; }

inline void checkMayBlock() noexcept {
    if (const char* scope = realTimeScope()) fail("a real-time scope locks a mutex", scope);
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
