#pragma once

#include <string>
#include <type_traits>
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
// platform's own code, the host library and the bindings that can fail returns. E is the error's
// type: pell::Error, except where the error goes on to the module, which keeps its NSError (the
// audio platform's module-facing calls return Result<T, kest::NSErrorRef>), or where it is only
// a text that the caller puts into an error of its own.
template <class T, class E = Error>
class Result {
public:
    Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : held_(std::in_place_index<1>, std::move(error)) {}
    // What converts to one side only goes there, as into a std::variant: a derived class's
    // unique_ptr into a base class's, a text into a std::string value.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Result>) && (std::is_convertible_v<U, T> != std::is_convertible_v<U, E>)
    Result(U&& from) : held_(std::in_place_index<std::is_convertible_v<U, T> ? 0 : 1>, std::forward<U>(from)) {}

    bool ok() const { return held_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(held_); }
    T&& value() && { return std::get<0>(std::move(held_)); }
    const T& value() const& { return std::get<0>(held_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const E& error() const { return std::get<1>(held_); }

private:
    std::variant<T, E> held_;
};

template <class E>
class Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return error_; }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace pell
