/*
 * Builds the one-line text forms of the error classes, with a placeholder where a code or a
 * wrapped error is missing.
 */
#include "kest/NSError.h"
#include "kest/ZelError.h"

namespace kest {

std::string NSError::description() const {
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription_ + "\"";
}

std::string ZelError::description() const {
    return "ZelError(" + errSubject_ + ", " + (errCode_ ? errCode_->description() : std::string("(absent)")) + ", " +
           errMsg_ + ")";
}

std::string KestError::description() const { return error_ ? error_->description() : std::string("KestError(nil)"); }

}  // namespace kest
