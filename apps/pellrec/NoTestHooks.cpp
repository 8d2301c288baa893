/*
 * Test hooks that change nothing: no stalls, no part size.
 */
#include "TestHooks.h"

namespace pellrec {

std::vector<FrameStall> frameStallsForTests() { return {}; }

std::optional<std::uint64_t> wavPartBytesForTests() { return std::nullopt; }

}  // namespace pellrec
