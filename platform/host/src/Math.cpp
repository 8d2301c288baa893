/*
 * Supplies random numbers, rounding down and the current time as number objects.
 */
#include "kest/Math.h"

#include <chrono>
#include <cmath>
#include <random>

#include "pell/ThreadSafety.h"

namespace kest {

// One generator, seeded on first use, serves all threads, so each draw is made under the lock.
NumberRef MathObject::random() const {
    static pell::Mutex mutex;
    static std::mt19937_64 generator PELL_GUARDED_BY(mutex){std::random_device{}()};
    pell::MutexLock lock(mutex);
    // 53 random bits give every double in [0, 1) that a step of 2^-53 can reach, never 1.
    const double value = static_cast<double>(generator() >> 11) * 0x1.0p-53;
    return NSNumber::numberWithDouble(value);
}

// A missing number gives NaN, and an integer is returned as it is.
NumberRef MathObject::floor(const NumberRef& n) const {
    if (!n) return NSNumber::numberWithDouble(std::nan(""));
    if (n->isInteger()) return n;
    const double down = std::floor(n->doubleValue());
    // The upper bound is exclusive because 2^63 does not fit an int64. Thus -2.5 gives the integer
    // -3, while 1e300, NaN and the infinities stay doubles.
    if (std::isfinite(down) && down >= -9223372036854775808.0 && down < 9223372036854775808.0)
        return NSNumber::numberWithLongLong(static_cast<std::int64_t>(down));
    return NSNumber::numberWithDouble(down);
}

Date::Date()
    : millisecondsSinceEpoch_(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()) {}

// The time was taken at construction, so repeated calls agree.
NumberRef Date::getTime() const { return NSNumber::numberWithLongLong(millisecondsSinceEpoch_); }

}  // namespace kest
