#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Recording.h"

// Faults that pellrec's end-to-end tests make happen on demand. Only the test build of the
// recorder (pellrec_testing) reads them, from its environment (TestHooks.cpp); the installed
// pellrec and the unit tests link the stand-in that has none (NoTestHooks.cpp).
namespace pellrec {

// The frames after which the capture thread sleeps, and for how long, as a host whose frame
// handling stalls would hold it, so that a test can fill the engine's ring once or more.
std::vector<FrameStall> frameStallsForTests();

// The audio bytes after which a WAV file goes on in its next part, instead of 4 GiB, so that a
// test fills several parts in a moment.
std::optional<std::uint64_t> wavPartBytesForTests();

}  // namespace pellrec
