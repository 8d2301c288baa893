#pragma once

#include <string>

#include "kest/NSError.h"

namespace pelltest {

// An error as the platform would report one, in a domain of the tests' own, for a scripted
// failure to hand back.
kest::NSErrorRef platformError(const std::string& text);

}  // namespace pelltest
