#pragma once

#include <string>
#include <utility>

#include "pell/Result.h"

namespace pell::host {

// The platform's one result shape, under the names this library's users know.
using HostError = pell::Error;
template <class T>
using Result = pell::Result<T>;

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

}  // namespace pell::host
