#pragma once

#include "kest/NSNumber.h"

namespace kest {

// The script Math object.
class MathObject {
public:
    // A double in [0, 1), from a generator seeded once per process from the system's entropy.
    NumberRef random() const;
    // The number rounded down; an integer number object when the result fits in 64 bits.
    NumberRef floor(const NumberRef& n) const;
};

inline constexpr MathObject Math{};

// The script Date: the moment it was made.
class Date {
public:
    Date();
    // Milliseconds since the Unix epoch, as an integer number object.
    NumberRef getTime() const;

private:
    std::int64_t millisecondsSinceEpoch_;
};

}  // namespace kest
