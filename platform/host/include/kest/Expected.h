#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kest {

// A failure that the host reports as a value instead of throwing: a wrong value type, an unknown
// class, message or property. The text is meant for a log line.
struct Failure {
    std::string message;
};

// Either a result or a Failure. Nothing in the host throws across a call boundary.
template <class T>
class Expected {
public:
    Expected(T value) : state_(std::move(value)) {}
    Expected(Failure failure) : state_(std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { assert(ok()); return std::get<0>(state_); }
    const T& value() const { assert(ok()); return std::get<0>(state_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const Failure& failure() const { assert(!ok()); return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

template <>
class Expected<void> {
public:
    Expected() = default;
    Expected(Failure failure) : failure_(std::move(failure)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Failure& failure() const { assert(!ok_); return failure_; }

private:
    Failure failure_;
    bool ok_ = true;
};

}  // namespace kest
