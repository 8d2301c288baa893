#pragma once

#include <cstddef>

namespace pelltest {

// How many allocations the calling thread has made so far in this process: every operator new
// (replaced here), or under the sanitizers every allocation their hook sees, malloc's too. Only
// a program that links pell_allocation_count counts; the difference of two reads on one thread is
// what that thread allocated in between.
std::size_t allocationsOnThisThread() noexcept;

}  // namespace pelltest
