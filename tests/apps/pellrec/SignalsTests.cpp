// The stop signals as pellrec takes them: in the order they came, the first one kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Signals.h"

namespace pellrec {
namespace {

using namespace std::chrono_literals;

// Whether signal waits for a thread of this process to take it.
bool pending(int signal) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, signal) == 1;
}

// Its own process (each test runs alone): block() changes the process's signal handling for good.
TEST(StopSignals, NamesTheFirstSignalEvenWhenOthersCameBeforeAnyoneLooked) {
    StopSignals::block();
    EXPECT_EQ(StopSignals::wait(0ms), 0);
    // Pending together, standard signals are handed out lowest number first (SIGHUP, 1): reading
    // them only when the main loop looks would name the last of these three. Each is taken as it
    // comes, while the main loop is busy elsewhere, and only then is the next one sent: signals
    // that come faster than the taking thread is scheduled (a loaded machine) have no order that
    // any process could see.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pending(signal) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(pending(signal)) << "nothing took signal " << signal << " before the main loop looked";
    }
    EXPECT_EQ(StopSignals::wait(0ms), SIGINT);
    Wakeup wakeup;
    EXPECT_EQ(StopSignals::wait(wakeup, 0ms), SIGINT) << "once one has come, every wait returns it";
}

}  // namespace
}  // namespace pellrec
