#include "engine/Sequencing.h"

namespace pell::sequencing {

namespace {
std::atomic<std::uint64_t> epoch{0};
}

std::recursive_mutex& lock() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::uint64_t currentEpoch() { return epoch.load(); }
void beginNewEpoch() { epoch.fetch_add(1); }

}  // namespace pell::sequencing
