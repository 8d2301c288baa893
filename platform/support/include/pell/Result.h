#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pell {

// What went wrong, as the layer that saw it says it: its domain (the host library's "pell.host",
// the system's "errno", a backend's own), its code in that domain and an English text.
struct Error {
    std::string domain;
    long code = 0;
    std::string text;
};

// The system's errors, domain "errno": the code is errno's value.
inline constexpr const char* kErrnoDomain = "errno";

// A value or the error that says why there is none: the one shape that every call of the
// platform's own code, the host library and the bindings that can fail returns. (The module
// and the audio platform's module-facing API keep their NSError.)
template <class T>
class Result {
public:
    Result(T value) : held_(std::move(value)) {}
    Result(Error error) : held_(std::move(error)) {}

    bool ok() const { return held_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(held_); }
    T&& value() && { return std::get<0>(std::move(held_)); }
    const T& value() const& { return std::get<0>(held_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const Error& error() const { return std::get<1>(held_); }

private:
    std::variant<T, Error> held_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace pell
