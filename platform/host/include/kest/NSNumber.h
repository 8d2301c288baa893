#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kest {

class NSNumber;
// Number objects are immutable and shared: whoever holds one holds the same object.
using NumberRef = std::shared_ptr<const NSNumber>;

// The boxed number of the platform: an integer or a double. Two number objects compare by numeric
// value, whatever their representation, so 9010002 and 9010002.0 are the same key.
class NSNumber {
public:
    static NumberRef numberWithLongLong(std::int64_t value);
    static NumberRef numberWithDouble(double value);
    static NumberRef numberWithBool(bool value);

    bool isInteger() const { return isInteger_; }
    std::int64_t longLongValue() const;
    double doubleValue() const;
    bool boolValue() const { return isInteger_ ? integer_ != 0 : real_ != 0.0; }

    // The standard text form: plain decimal digits for integers and for doubles that hold a whole
    // number of magnitude below 2^63; otherwise the shortest text that reads back as the same double.
    std::string description() const;

    // Numeric order; NaN compares unequal to everything and sorts before every other value.
    int compare(const NSNumber& other) const;
    bool operator==(const NSNumber& other) const { return compare(other) == 0 && !isNaN() && !other.isNaN(); }
    // A hash that agrees with ==: equal values hash alike across representations.
    std::size_t hash() const;

private:
    NSNumber(std::int64_t integer, double real, bool isInteger) : integer_(integer), real_(real), isInteger_(isInteger) {}
    bool isNaN() const { return !isInteger_ && real_ != real_; }

    std::int64_t integer_;
    double real_;
    bool isInteger_;
};

// Host arithmetic on number objects. A product of two integers stays an integer unless it overflows.
NumberRef operator*(const NumberRef& a, const NumberRef& b);

}  // namespace kest
