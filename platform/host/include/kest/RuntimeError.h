#pragma once

#include <string>
#include <utility>

#include "pell/Result.h"

namespace kest {

// The object runtime's own failures, in the domain kRuntimeErrorDomain: a call it cannot make
// (a class, message or property it does not know, a receiver that is nothing or of no registered
// class, a property that cannot be written) or an argument of the wrong kind. The module's
// outcomes are not among them: those reach script code through its handles, as NSErrors.
inline constexpr const char* kRuntimeErrorDomain = "kest.runtime";
enum class RuntimeErrorCode : long {
    AlreadyRegistered = 1,
    UnknownClass = 2,
    UnknownMessage = 3,
    UnknownProperty = 4,
    NoReceiver = 5,
    ReadOnlyProperty = 6,
    WrongArgument = 7,
};

inline pell::Error runtimeError(RuntimeErrorCode code, std::string text) {
    return {kRuntimeErrorDomain, static_cast<long>(code), std::move(text)};
}

}  // namespace kest
