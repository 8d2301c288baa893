#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace av {

// The time that paces the generated and file sources. The real one is the steady clock; tests
// install one they advance by hand, so pacing is checked without sleeping.
class PacingClock {
public:
    using Duration = std::chrono::nanoseconds;  // since the clock's own epoch

    virtual ~PacingClock() = default;

    virtual Duration now() = 0;
    // Blocks until now() has reached deadline (true) or cancel is set (false). Called on a
    // pacing thread; must not allocate.
    virtual bool waitUntil(Duration deadline, const std::atomic<bool>& cancel) = 0;
    // Makes the waits running now look at their cancel flag again. Set the flag first.
    virtual void wake() = 0;

    // Whether now() is std::chrono::steady_clock's time, so that a paced source can say when its
    // audio was captured on that clock.
    virtual bool isSteady() const { return false; }

    // A fresh clock on std::chrono::steady_clock.
    static std::shared_ptr<PacingClock> steady();
};

}  // namespace av
