#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pell::host {

// What went wrong, as the layer that saw it says it: its domain ("pell.host" for this library,
// the audio platform's for a device), its code in that domain and an English text.
struct HostError {
    std::string domain;
    long code = 0;
    std::string text;
};

// This library's own codes, in the domain kHostErrorDomain.
inline constexpr const char* kHostErrorDomain = "pell.host";
enum class HostErrorCode : long {
    ModuleNotFound = 1,
    ModuleNotLoadable = 2,
    ModuleIncomplete = 3,
    AlreadyRecording = 4,
    InvalidOption = 5,
    ModuleRefused = 6,
};

inline HostError hostError(HostErrorCode code, std::string text) {
    return {kHostErrorDomain, static_cast<long>(code), std::move(text)};
}

// A value or the error that says why there is none: the one shape every call of this library
// that can fail returns.
template <class T>
class Result {
public:
    Result(T value) : held_(std::move(value)) {}
    Result(HostError error) : held_(std::move(error)) {}

    bool ok() const { return held_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(held_); }
    T&& value() && { return std::get<0>(std::move(held_)); }
    const T& value() const& { return std::get<0>(held_); }
    T* operator->() { return &value(); }
    T& operator*() & { return value(); }
    const HostError& error() const { return std::get<1>(held_); }

private:
    std::variant<T, HostError> held_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(HostError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const HostError& error() const { return error_; }

private:
    HostError error_;
    bool failed_ = false;
};

}  // namespace pell::host
