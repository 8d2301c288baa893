#pragma once

#include <optional>
#include <string_view>

#include "kest/Value.h"

namespace kest::json {

// Reads one JSON text (RFC 8259) that must be valid UTF-8. Containers nested deeper than
// maximumDepth, invalid text or a number beyond the double range give nothing. Without
// allowFragments the top level must be an object or an array. A leading UTF-8 byte order mark is
// skipped, as the RFC allows. Recursion is bounded by maximumDepth, so no input can exhaust the
// stack.
std::optional<Value> read(std::string_view text, int maximumDepth, bool allowFragments);

}  // namespace kest::json
