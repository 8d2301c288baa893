/*
 * Implements a number that is either an exact 64-bit integer or a double, told apart by
 * isInteger_. Text, ordering and hashing branch on that flag, yet a whole value gives the same
 * result in both forms, so 3 and 3.0 print, compare and hash alike.
 */
#include "kest/NSNumber.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace kest {

namespace {
constexpr double kTwoTo63 = 9223372036854775808.0;

// The upper bound is exclusive because 2^63 is one more than the largest int64. Callers rely on
// this test before casting, as a cast out of range is undefined.
bool holdsWholeInt64(double d) { return std::isfinite(d) && d == std::trunc(d) && d >= -kTwoTo63 && d < kTwoTo63; }
}  // namespace

NumberRef NSNumber::numberWithLongLong(std::int64_t value) {
    return NumberRef(new NSNumber(value, static_cast<double>(value), true));
}

NumberRef NSNumber::numberWithDouble(double value) {
    return NumberRef(new NSNumber(0, value, false));
}

NumberRef NSNumber::numberWithBool(bool value) { return numberWithLongLong(value ? 1 : 0); }

// Drops the fraction and clamps to the int64 range, with 0 for NaN and the infinities: -2.9 gives
// -2, and 1e30 gives the largest int64.
std::int64_t NSNumber::longLongValue() const {
    if (isInteger_) return integer_;
    if (!std::isfinite(real_)) return 0;
    if (real_ >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (real_ < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(real_);
}

double NSNumber::doubleValue() const { return isInteger_ ? static_cast<double>(integer_) : real_; }

std::string NSNumber::description() const {
    if (isInteger_) return std::to_string(integer_);
    if (std::isnan(real_)) return "nan";
    if (std::isinf(real_)) return real_ > 0 ? "inf" : "-inf";
    if (holdsWholeInt64(real_)) return std::to_string(static_cast<std::int64_t>(real_));
    char text[32];
    // Without a format to_chars writes the shortest text that reads back as the same double, which
    // fits the buffer.
    auto result = std::to_chars(text, text + sizeof text, real_);
    return std::string(text, result.ptr);
}

int NSNumber::compare(const NSNumber& other) const {
    if (isInteger_ && other.isInteger_) return integer_ < other.integer_ ? -1 : integer_ > other.integer_ ? 1 : 0;
    // NaN equals NaN and sorts before other numbers, which keeps the order usable for sorting.
    if (isNaN() || other.isNaN()) return isNaN() == other.isNaN() ? 0 : (isNaN() ? -1 : 1);
    // An integer against a double: compare exactly, without rounding the integer to a double.
    if (isInteger_ != other.isInteger_) {
        const std::int64_t i = isInteger_ ? integer_ : other.integer_;
        const double d = isInteger_ ? other.real_ : real_;
        int sign;  // sign of (i - d)
        if (d >= kTwoTo63) sign = -1;
        else if (d < -kTwoTo63) sign = 1;
        else {
            // The floor decides first and the fraction breaks a tie: for 2 against 2.5 the floor
            // is 2, equal to i, and 2.5 is above it, so the sign is -1.
            const double whole = std::floor(d);
            const auto w = static_cast<std::int64_t>(whole);
            sign = i < w ? -1 : i > w ? 1 : (d > whole ? -1 : 0);
        }
        // The sign was worked out for integer against double, so it is flipped when this number is
        // the double.
        return isInteger_ ? sign : -sign;
    }
    return real_ < other.real_ ? -1 : real_ > other.real_ ? 1 : 0;
}

std::size_t NSNumber::hash() const {
    if (isInteger_) return std::hash<std::int64_t>{}(integer_);
    // Must agree with the integer branch, because compare() treats 3 and 3.0 as equal.
    if (holdsWholeInt64(real_)) return std::hash<std::int64_t>{}(static_cast<std::int64_t>(real_));
    return std::hash<double>{}(real_);
}

NumberRef operator*(const NumberRef& a, const NumberRef& b) {
    if (!a || !b) return NSNumber::numberWithDouble(std::numeric_limits<double>::quiet_NaN());
    if (a->isInteger() && b->isInteger()) {
        std::int64_t product;
        // A product that overflows 64 bits falls through to the double form, so it is rounded
        // instead of wrapped.
        if (!__builtin_mul_overflow(a->longLongValue(), b->longLongValue(), &product))
            return NSNumber::numberWithLongLong(product);
    }
    return NSNumber::numberWithDouble(a->doubleValue() * b->doubleValue());
}

}  // namespace kest
