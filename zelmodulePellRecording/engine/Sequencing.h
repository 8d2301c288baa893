#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Keeps a start's granted path and a stop from overlapping, so neither tears the other's state.
namespace pell::sequencing {

// Held by the granted path and by a stop, re-entrantly, so a callback made under it may start or
// stop. A stop made from inside onFrame does not take it: the thread that holds it may be
// waiting for that very capture thread to end.
std::recursive_mutex& lock();

// Counts stops. A permission answer belongs to the stop epoch in which it was asked; an answer
// from an earlier epoch comes for a start that a stop has already ended.
std::uint64_t currentEpoch();
void beginNewEpoch();

}  // namespace pell::sequencing
