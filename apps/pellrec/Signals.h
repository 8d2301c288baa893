#pragma once

#include <chrono>
#include <optional>

#include "Wakeup.h"

// Ctrl-C, SIGTERM and SIGHUP as requests to stop, taken synchronously by the main loop instead
// of in a handler, so stopping can call into the module. Broken pipes and file-size limits
// become write errors.
namespace pellrec {

class StopSignals {
public:
    // Blocks the three signals in the calling thread and in every thread it starts afterwards,
    // and starts the one thread that takes them as they come: call first thing in main, before
    // anything starts a thread.
    static void block();
    // The first stop signal that arrived, waiting up to timeout for one; 0 when none came. Once
    // one has come it is returned at once, whatever came after it.
    static int wait(std::chrono::milliseconds timeout);
    // The same, but also returns 0 as soon as wakeup is posted; no timeout waits for either.
    static int wait(const Wakeup& wakeup, std::optional<std::chrono::milliseconds> timeout);
};

const char* signalName(int signal);

}  // namespace pellrec
